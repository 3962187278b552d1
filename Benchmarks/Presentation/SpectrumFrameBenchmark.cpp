// CPU time of one rendered spectrum frame at the display rate: the frame's composition (draw) plus
// drawing the layer tree into a 2x image of the 104.4-point control, as the host paints it. The
// counter budget_60Hz_pct is that time as a percentage of a 60 Hz frame (16.7 ms). The reference draws
// the same ten capsules straight with QPainter, without the layer model or any composition.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Platform/Graphics/LayerRenderer.h"
#include "Platform/Graphics/MediaClock.h"
#include "Shared/Presentation/WaveformDisplayView.h"

namespace jorvale {
namespace {

QApplication& application() {
    static int argc = 1;
    static char name[] = "jorvale-bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);  // kept to the end of the process
    }();
    return *app;
}

class ChangingFeed final : public SpectrumFeed {
public:
    void subscribe(const UUID&, AudioUseMode) override {}
    void unsubscribe(const UUID&) override {}
    AudioSpectrumFrame frame() const override {
        ++step;
        AudioSpectrumFrame f{AudioSpectrumSource::microphone, std::vector<float>(10)};
        for (std::size_t i = 0; i < 10; ++i) f.levels[i] = 0.5f + 0.5f * std::sin(0.3f * static_cast<float>(step + i));
        return f;
    }
    std::uint64_t analysisCount() const override { return 0; }
    mutable std::uint64_t step = 0;
};

double threadCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU time per frame as a percentage of a 60 Hz frame.
void addBudgetCounter(benchmark::State& state, double cpuSeconds) {
    if (state.iterations() == 0) return;
    state.counters["budget_60Hz_pct"] = 100.0 * cpuSeconds / static_cast<double>(state.iterations()) * 60.0;
}

void runView(benchmark::State& state, bool compositor, bool path) {
    application();
    graphics::ManualMediaClock clock(1);
    WaveformDisplayView::Dependencies d;
    d.clock = &clock;
    d.displayLink = [](QWidget&, std::function<void()>) -> std::unique_ptr<graphics::DisplayLink> { return nullptr; };
    d.visibleWindow = [](const QWidget&) { return false; };  // frames are driven by the loop below
    d.screenMaximumFramesPerSecond = [](const QWidget&) { return std::optional<double>(60); };
    d.compositorSpectrumEnabled = compositor;
    d.spectrumPathEnabled = path;
    WaveformDisplayView view(d);
    view.resize(104, 104);
    WaveformDisplayView::Settings settings;
    settings.visible = true;
    view.configure(std::make_shared<ChangingFeed>(), settings);
    QImage image(208, 208, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    const double interval = compositor ? 1.0 / 30 : 1.0 / 60;
    const double start = threadCPUSeconds();
    for (auto _ : state) {
        clock.advance(interval);
        view.draw(clock.now());
        image.fill(Qt::transparent);
        QPainter painter(&image);
        graphics::renderLayerTree(painter, view.rootLayer(), clock.now());
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    addBudgetCounter(state, threadCPUSeconds() - start);
}

void BM_SpectrumFrameDirectBars(benchmark::State& state) { runView(state, false, false); }
void BM_SpectrumFrameCompositorHeights(benchmark::State& state) { runView(state, true, false); }
void BM_SpectrumFramePathLayer(benchmark::State& state) { runView(state, true, true); }

void BM_ReferenceTenCapsulesWithQPainter(benchmark::State& state) {
    application();
    QImage image(208, 208, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    ChangingFeed feed;
    const double scale = 104.0 / 116;
    const double start = threadCPUSeconds();
    for (auto _ : state) {
        const AudioSpectrumFrame frame = feed.frame();
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(38, 132, 255));
        for (std::size_t i = 0; i < 10; ++i) {
            const double h = (6 + 39 * frame.levels[i]) * scale;
            const double x = 52 + (static_cast<double>(i) - 4.5) * 10.4 * scale;
            painter.drawRoundedRect(QRectF(x - 3 * scale, 52 - h / 2, 6 * scale, h), 3 * scale, 3 * scale);
        }
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    addBudgetCounter(state, threadCPUSeconds() - start);
}

// Ours and the reference interleaved.
BENCHMARK(BM_SpectrumFrameDirectBars);
BENCHMARK(BM_ReferenceTenCapsulesWithQPainter);
BENCHMARK(BM_SpectrumFrameCompositorHeights);
BENCHMARK(BM_SpectrumFramePathLayer);

} // namespace
} // namespace jorvale
