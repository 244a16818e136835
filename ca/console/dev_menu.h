// The developer console: five text menus on standard input and output that
// reach the chain, network, key, generator, statistics and cache tools of a
// running node. menu_advanced() is the top level; it returns when the
// developer leaves it or the input ends. Call it only after start-up has
// finished, on the thread that reads standard input.
#pragma once

void menu_advanced();
void menu_ca();
void menu_net();
void menu_blockinfo();
void menu_test();
