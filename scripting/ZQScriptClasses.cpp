#include "scripting/ZQScriptClasses.h"

namespace {

// One line per class. The Client class comes first: the application's events hand Client objects to
// the others.
// clang-format off
const ZQScriptClassSpec* const kClasses[] = {
    &kClientScriptClass,
    &kNetConnectionScriptClass,
    &kStreamScriptClass,
    &kSharedObjectScriptClass,
    nullptr,
};
// clang-format on

} // namespace

const ZQScriptClassSpec* const* scriptClasses() {
    return kClasses;
}

bool initScriptClasses(ZQJSEngine* engine, JSContext* cx, JS::HandleObject global) {
    for (const ZQScriptClassSpec* const* spec = kClasses; *spec; ++spec)
        if ((*spec)->init && !(*spec)->init(engine, cx, global))
            return false;
    return true;
}

bool dispatchScriptClassEvent(ZQJSEngine* engine, JSContext* cx, ZQAppEvent& event) {
    for (const ZQScriptClassSpec* const* spec = kClasses; *spec; ++spec)
        if ((*spec)->handleEvent && (*spec)->handleEvent(engine, cx, event))
            return true;
    return false;
}

void teardownScriptClasses(ZQJSEngine* engine, JSContext* cx) {
    for (const ZQScriptClassSpec* const* spec = kClasses; *spec; ++spec)
        if ((*spec)->teardown)
            (*spec)->teardown(engine, cx);
}
