// Internal to the conversation-window analysis; kept apart so the choice of peak and
// window can be checked on hand-made norm sequences.
#pragma once

#include "libtav/records.hpp"

namespace zu {

// Sets peak_lag and window_size from frob_unbiased_signed: the peak is the largest
// positive finite value after lag 0 (the earliest on a tie, 0 when there is none); the
// window is the first lag from the peak on where the value has fallen to half the peak
// or below, else the last lag with a finite value (1 when there is no peak).
void choose_window(WindowResult& result);

}  // namespace zu
