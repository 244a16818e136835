// The developer console's tools.
//
// imitate_create_tx_struct builds the height-0 block of a chain from this
// build's genesis data (the recipient table and chain name beside the
// built-in block under common/) and the node's default account, and prints
// it on standard output as a line end, the block's serialization in
// lower-case hex and a line end. It writes nothing else anywhere.
#pragma once

// 0 when the block was printed; -1 without a default account; -2 when the
// genesis account's key is not loaded or the input signature fails; -3 when
// the UTXO signature fails. Nothing is printed on failure.
int imitate_create_tx_struct();
