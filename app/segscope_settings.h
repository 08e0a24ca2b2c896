// The run's settings turned, once, into what the stages and the writers read: the analysis
// options every engine of the run is made from, the plan of the outputs, and the number of
// threads. Nothing else reads the command line's switches to set up an engine or an output.
#pragma once

#include "pipeline/pipeline_result.h"
#include "app/segscope_commandline.h"
#include "analysis/class_conversationstore_tcpcheck.h"

#include <cstdint>

// What the analysis follows for the outputs the settings ask for.
tAnalysisOptions RunAnalysisOptions(const tRunSettings &Settings);

// The outputs the settings ask for.
tOutputPlan RunOutputPlan(const tRunSettings &Settings);

// The threads (and analysis shards) of a run: --threads N, else the environment variable
// SEGSCOPE_THREADS (a number from 1 to kMaxThreads; the command line refuses any other value),
// else the processors the process may use, at most kMaxThreads.
std::int32_t RunThreads(const tRunSettings &Settings);
