#pragma once

namespace quor::batch {

// Sets up the signals for a run. SIGINT, SIGTERM and SIGHUP end it with the
// status a shell reports for a signal, 128 + its number, after the closing
// line of the pictures done so far (report_interruption), and a save in
// progress leaves nothing behind (imageio's discard_unfinished_save); a
// signal ignored from the start (nohup, a background job) stays ignored.
// SIGPIPE is ignored, so that a report nobody reads any more is lost rather
// than fatal, and SIGXFSZ too, so that a write beyond the file-size limit
// fails in words like a full disk.
void handle_signals();

}  // namespace quor::batch
