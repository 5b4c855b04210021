#pragma once
// Marks functions that run on audio and MIDI callback threads. Under RealtimeSanitizer the marker makes
// every lock, allocation, free and system call inside them (and in what they call) a reported error.

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define GW_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef GW_REALTIME
#define GW_REALTIME
#endif
