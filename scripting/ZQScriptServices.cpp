#include "scripting/ZQScriptServices.h"

#include "scripting/ZQJSEngine.h"
#include "scripting/ZQScriptRuntime.h"

namespace {

class ZQScriptServiceFactory : public ZQInstanceServiceFactory {
public:
    std::unique_ptr<ZQScriptService> makeScript(ZQAppInstance* instance, const ZQXmlElementPtr& config) override {
        // A main script that does not compile throws ZQJSLoadError to the instance's creator.
        return std::make_unique<ZQJSEngine>(instance, config);
    }
    std::unique_ptr<ZQStreamService> makeStreams(ZQAppInstance* instance, const ZQXmlElementPtr& config,
                                                 const ZQVirtualDirectoryMapPtr& directories,
                                                 const ZQString& streamsFolder) override {
        return previous ? previous->makeStreams(instance, config, directories, streamsFolder) : nullptr;
    }
    std::unique_ptr<ZQSharedObjectService> makeSharedObjects(const ZQXmlElementPtr& config,
                                                             const ZQVirtualDirectoryMapPtr& directories,
                                                             const ZQString& storageFolder, const ZQString& instanceUri,
                                                             const ZQResourceLimitsPtr& limits) override {
        return previous ? previous->makeSharedObjects(config, directories, storageFolder, instanceUri, limits)
                        : nullptr;
    }

    ZQInstanceServiceFactory* previous = nullptr;
};

ZQScriptServiceFactory g_factory;

} // namespace

void installScriptServices() {
    // The engine starts once per process, before any virtual host can make an instance.
    ZQScriptRuntime::initialize();
    ZQInstanceServiceFactory* current = getInstanceServiceFactory();
    if (current != &g_factory) {
        g_factory.previous = current;
        setInstanceServiceFactory(&g_factory);
    }
}
