// SPDX-License-Identifier: Apache-2.0
// Entry point of both benchmark programs: run, then print the summary table.
#include "support/summary.h"

int main(int argc, char **argv) { return morvane::bench::run_benchmarks_with_summary(argc, argv); }
