// Prints this build's genesis block, made with the key of the genesis
// account found in ./cert/ of the working directory (see
// imitate_create_tx_struct). Exits 0 when the block was printed, 1 otherwise.
#include "ca/console/genesis_builder.h"

int main() { return imitate_create_tx_struct() == 0 ? 0 : 1; }
