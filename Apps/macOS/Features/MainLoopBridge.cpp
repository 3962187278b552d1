#include "Apps/macOS/Features/MainLoopBridge.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "Platform/Foundation/MainExecutor.h"

namespace jorvale::app {
namespace {

// Handlers waiting for the GUI thread. Made once and never destroyed: executors copied into objects that
// outlive the bridge keep pointing at it.
class GuiQueue : public QObject {
public:
    static GuiQueue& shared() {
        static GuiQueue* const queue = new GuiQueue();
        return *queue;
    }

    template <typename F>
    void post(F&& function) {
        auto job = std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(function));
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            schedule = open_ && !scheduled_;
            if (schedule) scheduled_ = true;
        }
        if (schedule) QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    }

    // Runs the handlers queued when it began; handlers they post wait for the next queued call, so a handler
    // that keeps posting cannot hold off Qt's own events.
    void drain() {
        std::deque<std::unique_ptr<Job>> batch;
        {
            std::lock_guard lock(mutex_);
            scheduled_ = false;
            if (!open_) return;
            batch.swap(jobs_);
        }
        for (auto& job : batch) {
            job->run();
            job.reset();
        }
        std::lock_guard lock(mutex_);
        if (open_ && !jobs_.empty() && !scheduled_) {
            scheduled_ = true;
            QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
        }
    }

    void open() {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            schedule = !jobs_.empty() && !scheduled_;
            if (schedule) scheduled_ = true;
        }
        if (schedule) QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

    bool onGuiThread() const { return QThread::currentThread() == thread(); }

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct JobOf final : Job {
        explicit JobOf(F&& f) : function(std::move(f)) {}
        explicit JobOf(const F& f) : function(f) {}
        void run() override { std::move(function)(); }
        F function;
    };

    GuiQueue() = default;

    std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool scheduled_ = false;
    bool open_ = false;
};

// The main executor of the application: never runs a handler inline; its execution context is the bridge's
// io_context, so timers and sockets made on this executor are served by the bridge's io thread.
class GuiExecutor {
public:
    GuiExecutor(GuiQueue* queue, asio::io_context* context) noexcept : queue_(queue), context_(context) {}

    asio::io_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    GuiExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <typename F>
    void execute(F&& function) const {
        queue_->post(std::forward<F>(function));
    }

    friend bool operator==(const GuiExecutor& a, const GuiExecutor& b) noexcept { return a.queue_ == b.queue_; }

private:
    GuiQueue* queue_;
    asio::io_context* context_;
};

static_assert(asio::execution::is_executor<GuiExecutor>::value);

// The io_context that serves the main executor's timers and descriptors. Made once and never destroyed, like
// the queue; the default io_context of the tools is left alone.
asio::io_context& reactorContext() {
    static asio::io_context* const context = new asio::io_context(1);
    return *context;
}

} // namespace

struct MainLoopBridge::IOThread {
    asio::io_context& context = reactorContext();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

MainLoopBridge::MainLoopBridge(QObject* parent) : QObject(parent), io_(std::make_unique<IOThread>()) {
    GuiQueue& queue = GuiQueue::shared();
    if (queue.thread() != QThread::currentThread()) queue.moveToThread(QThread::currentThread());
    io_->work.emplace(io_->context.get_executor());
    io_->context.restart();
    io_->thread = std::thread([context = &io_->context] {
        ::pthread_setname_np(::pthread_self(), "jorvale-main-io");
        context->run();
    });
    platform::MainExecutor::install(asio::any_io_executor(GuiExecutor(&queue, &io_->context)),
                                    [] { return GuiQueue::shared().onGuiThread(); });
    queue.open();
}

MainLoopBridge::~MainLoopBridge() {
    GuiQueue::shared().close();
    platform::MainExecutor::uninstall();
    io_->work.reset();
    io_->context.stop();
    if (io_->thread.joinable()) io_->thread.join();
}

void MainLoopBridge::pump() {
    GuiQueue& queue = GuiQueue::shared();
    if (queue.isOpen()) {
        queue.drain();
        return;
    }
    asio::io_context& io = platform::MainExecutor::ioContext();
    io.restart();
    io.poll();
}

} // namespace jorvale::app
