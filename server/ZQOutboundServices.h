#pragma once

#include "foundation/ZQString.h"
#include "foundation/ZQXmlElement.h"
#include "server/ZQServerUnit.h"

#include <memory>

// The outbound side of the server: its "rtmp" and "http" connectors, made, started and stopped by the
// server as units, and the environment through which the scripts' outbound connections find them and
// make the clients of their links.
void installOutboundServices();

// The connector unit of a scheme over the configuration root; null for another scheme.
std::unique_ptr<ZQServerUnit> makeConnectorUnit(const ZQString& scheme, const ZQXmlElementPtr& config);
