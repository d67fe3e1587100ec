// Statistics of the metering passes (opt -stats, clang -mllvm -stats).
//
// LLVM counts STATISTIC values only in builds without NDEBUG unless told
// otherwise; the pass plug-in is built as a release library, yet its counts
// are how one sees what it did to a module, so they are always on here.
// Include this header before any other LLVM header, so that Statistic.h is
// read with the setting.
#pragma once

#include "llvm/Config/llvm-config.h"
#undef LLVM_FORCE_ENABLE_STATS
#define LLVM_FORCE_ENABLE_STATS 1
#include "llvm/ADT/Statistic.h"
