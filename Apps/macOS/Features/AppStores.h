#pragma once
// The two stores the windows read and send to.

#include "Shared/AppCore/Sources/Features/AudioAppFeature.h"
#include "Shared/AppCore/Sources/Features/DriverStatusFeature.h"
#include "Shared/AppCore/Sources/Features/Store.h"

namespace jorvale::app {

using AppStore = features::Store<features::AudioAppFeature>;
using DriverStore = features::Store<features::DriverStatusFeature>;
using AppState = features::AudioAppFeature::State;
using AppAction = features::AudioAppFeature::Action;

// Keeps a view in step with a store: calls `render` now and after every change, until destroyed.
template <typename S>
class StoreBinding {
public:
    template <typename F>
    StoreBinding(S& store, F render) : store_(store) {
        render(store.state());
        id_ = store.observe([render](const auto& state) { render(state); });
    }
    ~StoreBinding() { store_.unobserve(id_); }
    StoreBinding(const StoreBinding&) = delete;
    StoreBinding& operator=(const StoreBinding&) = delete;

private:
    S& store_;
    int id_ = 0;
};

} // namespace jorvale::app
