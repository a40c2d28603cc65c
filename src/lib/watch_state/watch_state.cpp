#include "watch_state/watch_state.h"

namespace kestrone::watch_state {

WatchState& process_watch_state() {
    static WatchState* const state = new WatchState();
    return *state;
}

}  // namespace kestrone::watch_state
