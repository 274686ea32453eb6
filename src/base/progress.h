// The live progress line: one line on standard error, redrawn in place, while it is a terminal.
// When standard error is not a terminal, or with -q, nothing is drawn and the calls cost a clock
// read at most. Main thread only.
#pragma once

#include <cstdint>

// What the done and total amounts of a phase count.
// PROGRESS_TIME: a step with no measure of its own; the line shows the elapsed time only.
enum ProgressUnit { PROGRESS_BYTES, PROGRESS_READS, PROGRESS_TIME };

// Starts a phase: `label` leads the line (it is copied), `total` is the amount the phase goes
// through, 0 when unknown. Ends an earlier phase first.
void progress_start(const char* label, int64_t total, ProgressUnit unit);
// Tells how far the phase is: the amount done of the total and the reads so far. Redraws the line
// at most five times a second; the first draw comes a fifth of a second after the start.
void progress_update(int64_t done, int64_t reads);
// Removes the line from the terminal if one is shown; the next update draws it again (in a
// PROGRESS_TIME phase, which has no updates, the line comes back by itself a moment later).
// Called before any other message is written during a phase.
void progress_hide();
// Removes the line and ends the phase.
void progress_end();

// The line itself for a phase `elapsed` seconds old, cut to `width` columns (out holds at least
// width + 1 bytes, width at most 512). Time left is given once some of a known total is done.
void progress_format(char* out, int width, const char* label, ProgressUnit unit, int64_t done,
                     int64_t total, int64_t reads, double elapsed);
