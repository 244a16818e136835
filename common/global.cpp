/*
 * Defines the processor count, read during static initialisation, and the three named chain
 * timers.
 */
#include "common/global.h"

#include <unistd.h>

namespace global {

int cpu_nums = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));

namespace ca {
CTimer blockpool_timer("blockpool");
CTimer seekblock_timer("SeekBlock");
CTimer database_timer("database");
}  // namespace ca

}  // namespace global
