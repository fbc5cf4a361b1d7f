#pragma once

#include <string>
#include <vector>

namespace talmor::publish {

/// Exit statuses of every subcommand.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

/// `check <mirror base>... [--ca-file <file>] [--auth <user:password>] [--manifest-name <name>]
/// [--release <release base> --release-key <hex>]`: checks live mirrors as a launcher sees them,
/// each base on its own and then against each other; 0 when everything a launcher needs is
/// right and every base serves the same, 1 otherwise.
int checkCommand(const std::vector<std::string>& args);
extern const char kCheckUsage[];

/// `client <client folder> <mirror root> [--keep <path>]... [--manifest-name <name>]
/// [--version <n>]`: publishes a game client into the mirror root's "client/" folder, which a
/// mirror serves at its base ".../client/".
int clientCommand(const std::vector<std::string>& args);
extern const char kClientUsage[];

/// `keygen <private key file> <public key file>`: makes the release channel's Ed25519 key pair.
int keygenCommand(const std::vector<std::string>& args);
extern const char kKeygenUsage[];

/// `prune <mirror root> [--older-than <duration>] [--dry-run]`: removes the objects (and their
/// side files) that no manifest of the root names and the update packages that ready.json does
/// not announce, once they have been so for the duration (3 days unless told; 0: at once).
int pruneCommand(const std::vector<std::string>& args);
extern const char kPruneUsage[];

/// `release <output folder> --key <private key file> --version <n> --archive <zip>
/// --entry <path> --news <text>`: publishes a signed release into the channel's folder.
int releaseCommand(const std::vector<std::string>& args);
extern const char kReleaseUsage[];

/// `sign <Talmor.app>`: signs a built launcher bundle ad hoc, its resources sealed, as
/// `codesign --sign -` does on a Mac.
int signCommand(const std::vector<std::string>& args);
extern const char kSignUsage[];

/// `update <Talmor.app> <mirror root> [--version <n>]`: publishes a launcher bundle into the
/// mirror root's "updates/" folder, beside "client/", as Talmor-macOS.zip and ready.json, whose
/// version is the bundle's CFBundleVersion (a --version must agree with it).
int updateCommand(const std::vector<std::string>& args);
extern const char kUpdateUsage[];

}  // namespace talmor::publish
