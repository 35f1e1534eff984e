#pragma once

#include "safari_services.h"

namespace kesto::safari {

// The native side of the Safari extension: packs the extension's request into
// a "kesto://add?req=" URL for the application and answers {"ok": bool}.
class KESTO_SAFARI_API SafariWebExtensionHandler {
  public:
    explicit SafariWebExtensionHandler(Workspace& workspace) : m_workspace(workspace) {}

    // Reads the message of the first input item, opens the URL, and completes
    // the request with exactly one reply item, whatever happened.
    void beginRequest(ExtensionContext& context);

  private:
    Workspace& m_workspace;
};

}  // namespace kesto::safari
