#pragma once

#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/options.h"
#include "tools/kvhost/stream_run.h"
#include "tools/kvhost/switch_analysis.h"

#include <string>
#include <vector>

// The loopback report's "gaps:" line and one line per gap: the driver's own
// account of the audio it lost (resync requests, position jumps) against
// what the ramp of `first` shows (null: no channel had one). Adds to
// `faults` what does not agree.
void ReportGaps(const StreamResult& result, const SwitchAnalysis& switches,
                const TimelineRampAnalysis* first, std::vector<std::string>& faults);

// The "stalls:" line: what each of the host's own stalls cost the driver.
void ReportStalls(const StreamResult& result, const SwitchAnalysis& switches,
                  const Options& options, std::vector<std::string>& faults);
