#include "tests/support/server_hooks.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/decimal.h"

namespace vardok {
namespace {

std::size_t unchargedBytes = 0;

using Kept = std::vector<std::unique_ptr<char[]>>;

void keepUncharged(std::shared_ptr<void>& kept) {
  if (!kept) kept = std::make_shared<Kept>();
  auto& blocks = *static_cast<Kept*>(kept.get());
  blocks.push_back(std::make_unique<char[]>(unchargedBytes));
  std::memset(blocks.back().get(), 1, unchargedBytes);  // resident, not merely reserved
}

}  // namespace

void installTestHooks(Server& server) {
  // Read before any connection is served; no thread sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* text = std::getenv("VARDOK_TEST_UNCHARGED_BYTES");
  const std::optional<std::uint64_t> n = text != nullptr ? wholeDecimal(text) : std::nullopt;
  if (!n || *n == 0) return;
  unchargedBytes = static_cast<std::size_t>(*n);
  server.setRequestHook(keepUncharged);
}

}  // namespace vardok
