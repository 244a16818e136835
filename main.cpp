// Process entry of the node.
int main(int argc, char** argv) { return 0; }
