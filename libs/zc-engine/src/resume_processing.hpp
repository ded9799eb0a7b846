#pragma once
// What the stop of a recording would still have done when its run ended (a quit, a crash, a
// kill), done by a later start: the archived speech that was never transcribed, its speakers and
// insights, the final report, and the stopped status.
#include <memory>
#include <string>
#include <vector>

namespace zc_engine {

class Engine;

// Starts one background task that takes up the recordings `ids` (left "processing" by
// recover_interrupted) one after the other, as a finish would: the archive's speech past what was
// transcribed or queued for a retry is transcribed (a failed range goes to the retry queue as a
// live chunk's does), the speakers are clustered again, the insights take in the new speech and
// the final report is written once something changed or none was written yet. A failed report is
// announced as a finish announces it ("stopping", "report_error: " and its words). Each recording
// then stores and announces "stopped" with the failure it was cut short with ("app_restart",
// "app_exit"). A run that ends meanwhile leaves the recording "processing" for its next start. The
// task holds the engine only while it works on one recording.
void resume_processing(const std::shared_ptr<Engine>& engine, std::vector<std::string> ids);

}  // namespace zc_engine
