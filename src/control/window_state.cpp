#include "control/window_state.h"

namespace talmor {

WindowState& windowState() {
  static WindowState state;
  return state;
}

}  // namespace talmor
