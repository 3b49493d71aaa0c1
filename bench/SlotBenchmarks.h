#pragma once

#include <string>
#include <utility>
#include <vector>

/** Registers the hosting benchmarks (pass-through plug-ins in the rack and direct, swap time). */
void registerSlotBenchmarks();

/** Prints what the rack adds around eight hosted plug-ins, in all and per occupied slot, from the runs' realtime factors. */
void printSlotOverhead (const std::vector<std::pair<std::string, double>>& factors);
