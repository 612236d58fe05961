// The time limits of the program's orderly end, in one place, and the proof
// that they fit: every wait of the end is bounded, and in the longest end
// (a signal the main loop does not take up) they all pass before the signal
// thread ends the process itself, so that none of them is cut short.
//
// Counted: the end's bounded waits on its longest path, one after the other
// (the main loop's, the dictations' rows, the spare keys, the tokens), room
// for the store's close, and room for threads that wake late on a busy
// machine. Not counted: what comes after the end's steps (on the main loop,
// the exit handlers, which have kMainLoop to spare as that wait did not
// happen; off it, the process ends at once), a store close longer than its
// room, and work the end does not wait for (a dictation that pastes after
// the end's wait for the rows).
#pragma once

#include <chrono>

namespace quorvel::shell::end_limits {

using std::chrono::milliseconds;

// How long the main loop has to take up a termination signal before another
// thread runs the end (the main thread may be blocked: a save behind a
// keyring prompt, the Caps Lock key's stop).
inline constexpr milliseconds kMainLoop{2000};
// How long a dictation between its paste and its history row is given to
// write the row, once its paste stopped waiting for the application; the
// store closes after it.
inline constexpr milliseconds kPasteRow{1000};
// Room for the store's close (the write-back of its log): not a limit, the
// close is never cut short.
inline constexpr milliseconds kStoreClose{500};
// How long the key sender's spare key codes are given to be put back (the X
// server may have stopped answering).
inline constexpr milliseconds kSpareKeys{1000};
// How long tokens on their way to the keyring (a sign-out's removal of them)
// are given to get there (a keyring may wait for its unlock dialog).
inline constexpr milliseconds kTokens{1500};
// Room for threads that wake late (a busy machine): each wait above ends a
// little after its limit.
inline constexpr milliseconds kLateWakeUps{500};

// The steps of the end after the store is closed.
inline constexpr milliseconds kAfterTheStore = kSpareKeys + kTokens;
// The whole end, from the first signal, when another thread runs it.
inline constexpr milliseconds kLongestEnd = kMainLoop + kPasteRow + kStoreClose + kAfterTheStore;

// From the first signal, when the signal thread ends the process itself
// (once the store is closed): the end may wait on an X server that stopped
// answering. An end that runs its course ends the process before it.
inline constexpr milliseconds kSignalDeadline{6500};
static_assert(kLongestEnd + kLateWakeUps <= kSignalDeadline,
              "the end's waits must all pass before the signal thread's deadline");

// How long a way out found while another one is under way leaves the first,
// once it closed the store, to end the process before ending it itself.
inline constexpr milliseconds kFirstEnd{3000};
static_assert(kAfterTheStore + kLateWakeUps <= kFirstEnd,
              "the first end's steps after the store must pass before a later one ends");

}  // namespace quorvel::shell::end_limits
