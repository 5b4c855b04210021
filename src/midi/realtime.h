#pragma once
// Marks functions that run on the MIDI server's real-time thread. Under RealtimeSanitizer every lock,
// allocation, free and system call inside them (and in what they call) is a reported error. The same
// marker as the audio callbacks', defined identically so both headers can meet in one file.

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define GW_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef GW_REALTIME
#define GW_REALTIME
#endif
