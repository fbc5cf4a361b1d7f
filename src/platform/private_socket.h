#pragma once

namespace talmor {

/// A new socket that a started program does not inherit (close-on-exec), set in the same
/// call where the system allows it, so that no program started meanwhile by another task
/// gets it. -1 with errno set on failure.
int openPrivateSocket(int domain, int type, int protocol);

/// The next connection accepted on `listener`, close-on-exec like openPrivateSocket. -1 with
/// errno set on failure.
int acceptPrivateConnection(int listener);

}  // namespace talmor
