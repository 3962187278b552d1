#pragma once
// A small typed store: state, actions, a reducing step, scoped child stores, effects as cancellable
// coroutine tasks, and a dependency container whose keys have live, test and preview values.
//
// 1. A reducer is a value with nested types State and Action (usually a std::variant of case structs) and
//    `Effect<Action> reduce(State&, const Action&, const DependencyValues&) const`. It is pure apart from
//    the dependencies it is handed; nothing of the effect it returns has run when it returns.
// 2. Store<R> lives on one executor that runs one handler at a time (the main executor). send() runs the
//    step at once, notifies observers when the state changed (by equality), then starts the effect's tasks
//    on that executor. send() must be called on that executor.
// 3. An effect task gets a Send<Action>. Send checks, when it is called, that its task has not been
//    cancelled and that the store still exists; only then is the action reduced. Tasks call it on the
//    store's executor (they run there), so a superseded result is never applied.
// 4. Cancel identifiers: a task started under an id can be cancelled by Effect::cancel(id); a task started
//    with cancelInFlight first cancels the tasks still running under its id. Cancelling reaches the
//    awaited call through Task::cancel() and the Send's own check.
// 5. send() returns a StoreTask that can be awaited until every task the action started has ended.
// 6. Destroying the store cancels every task it started.

#include <any>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Platform/Foundation/MainExecutor.h"
#include "Platform/Foundation/Task.h"

namespace jorvale::features {

// ---------------------------------------------------------------------------------------------------------
// Dependencies

enum class DependencyContext { live, test, preview };

// A key is a type with `using Value = ...;` and static liveValue(), testValue(), previewValue().
class DependencyValues {
public:
    explicit DependencyValues(DependencyContext context = DependencyContext::live) : context_(context) {}

    DependencyContext context() const { return context_; }

    template <typename Key>
    typename Key::Value get() const {
        if (auto it = values_.find(std::type_index(typeid(Key))); it != values_.end()) {
            return std::any_cast<typename Key::Value>(it->second);
        }
        switch (context_) {
        case DependencyContext::test: return Key::testValue();
        case DependencyContext::preview: return Key::previewValue();
        case DependencyContext::live: break;
        }
        return Key::liveValue();
    }

    template <typename Key>
    void set(typename Key::Value value) {
        values_[std::type_index(typeid(Key))] = std::move(value);
    }

    template <typename Key>
    bool overrides() const {
        return values_.count(std::type_index(typeid(Key))) != 0;
    }

private:
    DependencyContext context_;
    std::map<std::type_index, std::any> values_;
};

// ---------------------------------------------------------------------------------------------------------
// Cancel identifiers

struct CancelID {
    std::string scope;
    int value = 0;
    auto operator<=>(const CancelID&) const = default;
};

// The id of one case of a feature's private cancellation enumeration.
template <typename E>
CancelID cancelID(E value) {
    return CancelID{typeid(E).name(), static_cast<int>(value)};
}

// ---------------------------------------------------------------------------------------------------------
// Send and effects

namespace detail {
struct TaskFlag {
    bool cancelled = false;
    platform::Task<void> task;
};
} // namespace detail

template <typename Action>
class Send {
public:
    Send() = default;
    Send(std::function<void(Action)> deliver, std::weak_ptr<detail::TaskFlag> flag)
        : deliver_(std::move(deliver)), flag_(std::move(flag)) {}

    // Delivers the action unless this task was cancelled.
    void operator()(Action action) const {
        if (isCancelled() || !deliver_) return;
        deliver_(std::move(action));
    }
    // Also true once the store has let go of the task (the store is gone).
    bool isCancelled() const {
        auto flag = flag_.lock();
        return !flag || flag->cancelled;
    }

    // The same task, delivering through a mapping into a parent's action.
    template <typename Child, typename Embed>
    Send<Child> map(Embed embed) const {
        auto deliver = deliver_;
        return Send<Child>([deliver, embed](Child child) { if (deliver) deliver(embed(std::move(child))); }, flag_);
    }

private:
    std::function<void(Action)> deliver_;
    // Weak: the task's body holds its Send, and the flag holds the task.
    std::weak_ptr<detail::TaskFlag> flag_;
};

template <typename Action>
class Effect {
public:
    using Body = std::function<asio::awaitable<void>(Send<Action>)>;
    struct Run {
        Body body;
        std::optional<CancelID> id;
        bool cancelInFlight = false;
    };
    struct Cancel {
        CancelID id;
    };
    using Operation = std::variant<Run, Cancel>;

    Effect() = default;
    static Effect none() { return Effect(); }
    static Effect run(Body body) {
        Effect effect;
        effect.operations_.push_back(Run{std::move(body), std::nullopt, false});
        return effect;
    }
    static Effect cancel(CancelID id) {
        Effect effect;
        effect.operations_.push_back(Cancel{std::move(id)});
        return effect;
    }

    // Puts every task of this effect under `id`.
    Effect cancellable(CancelID id, bool cancelInFlight = false) && {
        for (auto& operation : operations_) {
            if (auto* run = std::get_if<Run>(&operation)) {
                run->id = id;
                run->cancelInFlight = cancelInFlight;
            }
        }
        return std::move(*this);
    }

    Effect& merge(Effect other) {
        for (auto& operation : other.operations_) operations_.push_back(std::move(operation));
        return *this;
    }

    template <typename Parent, typename Embed>
    Effect<Parent> map(Embed embed) const {
        Effect<Parent> mapped;
        for (const auto& operation : operations_) {
            if (const auto* run = std::get_if<Run>(&operation)) {
                Body body = run->body;
                auto parentBody = [body, embed](Send<Parent> send) -> asio::awaitable<void> {
                    Send<Action> child = send.template map<Action>(embed);
                    co_await body(child);
                };
                typename Effect<Parent>::Run parentRun{std::move(parentBody), run->id, run->cancelInFlight};
                mapped.append(std::move(parentRun));
            } else {
                mapped.append(typename Effect<Parent>::Cancel{std::get<Cancel>(operation).id});
            }
        }
        return mapped;
    }

    bool isNone() const { return operations_.empty(); }
    const std::vector<Operation>& operations() const { return operations_; }
    void append(Operation operation) { operations_.push_back(std::move(operation)); }

private:
    std::vector<Operation> operations_;
};

// Runs a child reducer on one member of the state for the actions of one case.
// `extract` returns a pointer to the child action inside the parent action, or null.
template <typename ChildReducer, typename ParentAction, typename Extract, typename Embed>
Effect<ParentAction> scope(const ChildReducer& child, typename ChildReducer::State& childState,
                           const ParentAction& action, const DependencyValues& dependencies, Extract extract,
                           Embed embed) {
    const typename ChildReducer::Action* childAction = extract(action);
    if (!childAction) return Effect<ParentAction>::none();
    return child.reduce(childState, *childAction, dependencies).template map<ParentAction>(embed);
}

// ---------------------------------------------------------------------------------------------------------
// Store

// The tasks one action started.
class StoreTask {
public:
    StoreTask() = default;
    explicit StoreTask(std::vector<platform::Task<void>> tasks) : tasks_(std::move(tasks)) {}

    bool isFinished() const {
        for (const auto& task : tasks_) {
            if (!task.isFinished()) return false;
        }
        return true;
    }
    // Returns when every task has ended; failures and cancellations of the tasks are not reported. The wait
    // itself is cancellable.
    asio::awaitable<void> finish() const {
        for (const auto& task : tasks_) {
            try {
                co_await task.cancellableValue();
            } catch (const platform::CancellationError&) {
                if (task.isCancelled()) continue;
                throw;
            } catch (...) {
            }
        }
    }

private:
    std::vector<platform::Task<void>> tasks_;
};

template <typename Child, typename ChildAction>
struct ScopedStore {
    std::function<const Child&()> state;
    std::function<void(ChildAction)> send;
};

template <typename Reducer>
class Store {
public:
    using State = typename Reducer::State;
    using Action = typename Reducer::Action;
    using Observer = std::function<void(const State&)>;

    Store(State initial, Reducer reducer, DependencyValues dependencies,
          asio::any_io_executor executor = platform::MainExecutor::executor())
        : core_(std::make_shared<Core>(std::move(initial), std::move(reducer), std::move(dependencies),
                                       std::move(executor))) {}
    ~Store() { core_->cancelAll(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const State& state() const { return core_->state; }
    const DependencyValues& dependencies() const { return core_->dependencies; }

    StoreTask send(Action action) { return Core::send(core_, std::move(action)); }

    // Called after every step that changed the state. Returns an id for unobserve().
    int observe(Observer observer) {
        const int id = ++core_->nextObserver;
        core_->observers.emplace(id, std::move(observer));
        return id;
    }
    void unobserve(int id) { core_->observers.erase(id); }

    // A view of one member of the state that sends the actions of one case.
    template <typename Child, typename ChildAction, typename Get, typename Embed>
    ScopedStore<Child, ChildAction> scope(Get get, Embed embed) {
        std::weak_ptr<Core> weak = core_;
        auto* core = core_.get();
        return ScopedStore<Child, ChildAction>{
            [core, get]() -> const Child& { return get(core->state); },
            [weak, embed](ChildAction action) {
                if (auto core = weak.lock()) Core::send(core, embed(std::move(action)));
            }};
    }

    // Tasks still running under an id (for tests).
    std::size_t running(const CancelID& id) const {
        std::size_t count = 0;
        if (auto it = core_->byID.find(id); it != core_->byID.end()) {
            for (const auto& flag : it->second) {
                if (!flag->task.isFinished()) ++count;
            }
        }
        return count;
    }

private:
    struct Core {
        Core(State initial, Reducer reducer, DependencyValues dependencies, asio::any_io_executor executor)
            : state(std::move(initial)), reducer(std::move(reducer)), dependencies(std::move(dependencies)),
              executor(std::move(executor)) {}

        State state;
        Reducer reducer;
        DependencyValues dependencies;
        asio::any_io_executor executor;
        std::map<int, Observer> observers;
        int nextObserver = 0;
        std::map<CancelID, std::vector<std::shared_ptr<detail::TaskFlag>>> byID;
        std::vector<std::shared_ptr<detail::TaskFlag>> all;

        static StoreTask send(const std::shared_ptr<Core>& self, Action action) {
            const State before = self->state;
            Effect<Action> effect = self->reducer.reduce(self->state, action, self->dependencies);
            if (!(before == self->state)) {
                // Copy: an observer may unobserve while being called.
                auto observers = self->observers;
                for (auto& [id, observer] : observers) observer(self->state);
            }
            return self->run(self, std::move(effect));
        }

        void cancel(const CancelID& id) {
            if (auto it = byID.find(id); it != byID.end()) {
                for (auto& flag : it->second) {
                    flag->cancelled = true;
                    flag->task.cancel();
                }
                byID.erase(it);
            }
        }

        void cancelAll() {
            for (auto& flag : all) {
                flag->cancelled = true;
                if (flag->task.isValid()) flag->task.cancel();
            }
            all.clear();
            byID.clear();
        }

        void prune() {
            std::erase_if(all, [](const auto& flag) { return flag->task.isValid() && flag->task.isFinished(); });
            for (auto it = byID.begin(); it != byID.end();) {
                std::erase_if(it->second,
                              [](const auto& flag) { return flag->task.isValid() && flag->task.isFinished(); });
                if (it->second.empty()) {
                    it = byID.erase(it);
                } else {
                    ++it;
                }
            }
        }

        StoreTask run(const std::shared_ptr<Core>& self, Effect<Action> effect) {
            prune();
            std::vector<platform::Task<void>> started;
            for (auto& operation : effect.operations()) {
                if (const auto* cancelled = std::get_if<typename Effect<Action>::Cancel>(&operation)) {
                    cancel(cancelled->id);
                    continue;
                }
                const auto& run = std::get<typename Effect<Action>::Run>(operation);
                if (run.id && run.cancelInFlight) cancel(*run.id);
                auto flag = std::make_shared<detail::TaskFlag>();
                std::weak_ptr<Core> weak = self;
                Send<Action> send(
                    [weak](Action next) {
                        if (auto core = weak.lock()) Core::send(core, std::move(next));
                    },
                    flag);
                auto body = run.body;
                flag->task = platform::Task<void>::start(
                    executor, [body, send]() -> asio::awaitable<void> { co_await body(send); });
                all.push_back(flag);
                if (run.id) byID[*run.id].push_back(flag);
                started.push_back(flag->task);
            }
            return StoreTask(std::move(started));
        }
    };

    std::shared_ptr<Core> core_;
};

} // namespace jorvale::features
