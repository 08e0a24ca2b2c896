// The run's settings turned into analysis options, the plan of the outputs and the thread count.
#include "app/segscope_settings.h"

#include "app/output/segscope_html.h"
#include "pipeline/pipeline_workers.h"

#include <algorithm>

tOutputPlan RunOutputPlan(const tRunSettings &Settings) {
  tOutputPlan plan;
  plan.Main = Settings.boJSON      ? tOutputPlan::omJSON
              : Settings.boSummary ? tOutputPlan::omSummary
              : Settings.boTable   ? tOutputPlan::omTable
                                   : tOutputPlan::omReport;
  plan.CSV = Settings.boCSV;
  plan.OmitHeader = Settings.boOmitHeader;
  plan.RetransmissionColumns = Settings.boExtendedSymptoms;
  plan.HTMLFile = Settings.HTMLFile;
  plan.AnnotateFile = Settings.AnnotateFile;
  // The summary's text lists the worst connections that have graphs; the page's timeline more.
  plan.WorstCount = plan.HTMLFile.empty() ? kGraphConnections : kTimelineConnections;
  return plan;
}

tAnalysisOptions RunAnalysisOptions(const tRunSettings &Settings) {
  const tOutputPlan plan = RunOutputPlan(Settings);
  tAnalysisOptions options;
  options.ExtendedSymptoms = Settings.boExtendedSymptoms;
  options.AnchorWithoutMACPair = Settings.boIgnoreMACPair;
  // Retransmissions are followed only for the outputs that show them: the extended report's
  // columns, JSON Lines, the summary, the table, the page and the annotated capture.
  options.Retransmissions = plan.RetransmissionColumns || plan.Main != tOutputPlan::omReport ||
                            !plan.HTMLFile.empty() || !plan.AnnotateFile.empty();
  return options;
}

std::int32_t RunThreads(const tRunSettings &Settings) {
  if (Settings.Threads > 0) return Settings.Threads;
  // A value of SEGSCOPE_THREADS that is refused never gets here from the command line.
  std::int32_t threads = 0;
  if (ThreadsFromEnvironment(threads).empty() && threads > 0) return threads;
  return std::min(AvailableProcessors(), kMaxThreads);
}
