// The operator's console menu on standard input and output.
#pragma once

#include <string>

// Shows the basic information and runs the menu. Entry 0 ends the process;
// the function returns only when standard input reaches its end.
void menu();

// Parses a menu choice: the words "0" to "10" exactly, else -1.
int ParseMenuChoice(const std::string& word);
