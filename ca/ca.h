// The chain service (ca/): its life cycle and its peer-to-peer handlers;
// the light-client query handlers are in light_client.h. The HTTP API
// (api/) stands on the service, never the other way round. Its parts live in rooms of their own:
// rules/ (chain rules), contract/ (contract runs), txbuild/ (transaction
// builder), flow/ (transactions on their way to a block), blocks/ (block
// pipeline), sync/ (synchronisation) and console/ (console commands and the
// developer console), each standing only on those before it; the console
// stands on the service. The console commands of the main menu are
// declared in console/console.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ca/txbuild/tx_helper.h"
#include "interface.pb.h"

// Starts the chain service during start-up, once, after the store is open
// and before the network: the query and peer-to-peer handlers, the chain
// timers and threads, the clock check and the directory "./contract".
// Always true. Start-up then starts the HTTP API when "rpc" is true.
bool ca_init();
// The chain timers: "blockpool" (100 ms) and "SeekBlock" (3000 ms) of the
// block pool with one missing-block pass at once, then the sync thread, the
// block store and the double-spend guard. Always 0.
int ca_startTimerTask();
// Cancels the "database", "blockpool" and "SeekBlock" timers. Always 0.
int ca_endTimerTask();
// Prints the local and the NTP time ("UTC Time: ", "Ntp Time: "); 0 when
// they differ by at most 1 s, else -1 with "time check fail" (no answer
// from any server counts as NTP time 0). The clock is never set.
int checkNtpTime();
// Stops the chain service in its fixed order (new write batches are refused
// from its start), waits 5 s for the detached threads, and closes the
// store once the open batches have ended. The HTTP server keeps running.
void ca_cleanup();
// Reads the top block height into chain_height: 0, or -1 (unchanged) when
// the database cannot be read.
int get_chain_height(unsigned int& chain_height);
// Lets the network read the chain height through get_chain_height.
void net_register_chain_height_callback();
// Wires the rooms of the chain service together where a lower room calls
// up: the contract room hands the store check its re-run of deploys and
// calls (Evmone::RegisterContractRunCheck), the block pipeline its
// listeners to the rules, the pending pool and admission
// (RegisterBlockPipeline). The first step of ca_init; a program that checks
// or saves blocks without starting the service calls it first.
void RegisterChainRooms();
// Binds the chain's peer-to-peer messages to their handlers, then hands the
// network the chain-height callback and the block broadcast its chain
// checks, and the block pool its fast-sync hook. Called once by ca_init.
void RegisterCallback();
