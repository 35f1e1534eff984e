// LOCAL SHIM - never commit
#include "core/engine/kesto_net.h"
#include "core/engine/quarantine.h"
namespace kesto::KestoNet {
static std::optional<Proxy> g;
void setProxy(std::optional<Proxy> p) {
    g = p;
}
// Returns a copy, so what a caller already holds does not change when setProxy() is called later.
std::optional<Proxy> proxy() {
    return g;
}
void quarantine(const std::filesystem::path&, const Url&, const std::optional<Url>&) {}
}  // namespace kesto::KestoNet
