#pragma once

#include <js/Object.h>
#include <jsapi.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

class ZQJSEngine;

// The wrappers a script class keeps per engine: those alive, those whose objects were collected and
// wait for the engine's thread to delete them (never inside the collector), and a manager a test set.
// Wrapper keeps itself in reserved slot 0 of its object and offers getEngine()/setJSObject().
template <class Wrapper, class Manager> class ZQScriptWrapperRegistry {
public:
    void add(Wrapper* wrapper) {
        std::lock_guard<std::mutex> guard(lock_);
        states_[wrapper->getEngine()].alive.insert(wrapper);
    }

    void remove(Wrapper* wrapper) {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = states_.find(wrapper->getEngine()); found != states_.end())
            found->second.alive.erase(wrapper);
    }

    bool isAlive(ZQJSEngine* engine, Wrapper* wrapper) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = states_.find(engine);
        return found != states_.end() && found->second.alive.count(wrapper);
    }

    std::vector<Wrapper*> alive(ZQJSEngine* engine) {
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = states_.find(engine); found != states_.end())
            return std::vector<Wrapper*>(found->second.alive.begin(), found->second.alive.end());
        return {};
    }

    // The manager a test set for the engine, or an empty one.
    Manager manager(ZQJSEngine* engine) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = states_.find(engine);
        return found != states_.end() ? found->second.manager : Manager();
    }

    void setManager(ZQJSEngine* engine, const Manager& manager) {
        std::lock_guard<std::mutex> guard(lock_);
        if (manager)
            states_[engine].manager = manager;
        else if (auto found = states_.find(engine); found != states_.end())
            found->second.manager = Manager();
    }

    // Called by the class's finalizer: the wrapper loses its object and waits for deleteFinalized().
    void finalize(JSObject* object) {
        auto* wrapper = static_cast<Wrapper*>(JS::GetMaybePtrFromReservedSlot<Wrapper>(object, 0));
        if (!wrapper)
            return;
        wrapper->setJSObject(nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        states_[wrapper->getEngine()].finalized.push_back(wrapper);
    }

    void deleteFinalized(ZQJSEngine* engine) {
        std::vector<Wrapper*> doomed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto found = states_.find(engine);
            if (found == states_.end())
                return;
            doomed.swap(found->second.finalized);
        }
        for (Wrapper* wrapper : doomed)
            delete wrapper;
    }

    // Objects still alive are finalized inside the context's destruction, after the engine is gone:
    // their wrappers go now, and the objects find nothing behind them.
    void teardown(ZQJSEngine* engine) {
        deleteFinalized(engine);
        std::set<Wrapper*> remaining;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (auto found = states_.find(engine); found != states_.end())
                remaining.swap(found->second.alive);
        }
        for (Wrapper* wrapper : remaining)
            delete wrapper;
        std::lock_guard<std::mutex> guard(lock_);
        if (auto found = states_.find(engine); found != states_.end() && !found->second.manager)
            states_.erase(found);
    }

private:
    struct State {
        Manager manager{};
        std::set<Wrapper*> alive;
        std::vector<Wrapper*> finalized;
    };

    std::mutex lock_;
    std::map<ZQJSEngine*, State> states_;
};
