/*
 * Pins the kind and text of the PipelineError cases, how they compare, and how the free function
 * localizedDescription() turns an exception_ptr into text, including for foreign and null errors.
 */
#include "Shared/AppCore/Sources/Application/PipelineError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace jorvale {
namespace {

TEST(PipelineErrorTests, DescriptionsPerCase) {
    struct Row {
        PipelineError error;
        PipelineError::Kind kind;
        const char* description;
    };
    const Row rows[] = {
        {PipelineError::codec("ALAC数据解码失败"), PipelineError::Kind::codec, "ALAC数据解码失败"},
        {PipelineError::stopped(), PipelineError::Kind::stopped, "音频流水线已停止"},
        {PipelineError::concurrentProducer(), PipelineError::Kind::concurrentProducer, "音频流水线生产者或消费者重复"},
        {PipelineError::invalidState(), PipelineError::Kind::invalidState, "音频流水线状态不合法"},
        {PipelineError::invalidAudio(), PipelineError::Kind::invalidAudio, "音频样本或格式不合法"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.localizedDescription(), row.description);
        // what() returns a C string, so the characters are compared rather than the pointers.
        EXPECT_STREQ(row.error.what(), row.description);
        EXPECT_EQ(localizedDescription(std::make_exception_ptr(row.error)), row.description);
    }
}

TEST(PipelineErrorTests, EqualityComparesCaseAndCodecText) {
    EXPECT_EQ(PipelineError::stopped(), PipelineError::stopped());
    EXPECT_NE(PipelineError::stopped(), PipelineError::invalidState());
    EXPECT_EQ(PipelineError::codec("a"), PipelineError::codec("a"));
    EXPECT_NE(PipelineError::codec("a"), PipelineError::codec("b"));
    // The codec text equals the description of stopped(), so both errors read the same; the kind
    // must still keep them apart.
    EXPECT_NE(PipelineError::codec("音频流水线已停止"), PipelineError::stopped());
}

TEST(PipelineErrorTests, DescriptionOfOtherErrorsIsTheirWhat) {
    EXPECT_EQ(localizedDescription(std::make_exception_ptr(std::runtime_error("写入失败"))), "写入失败");
    // A null pointer means no error and gives an empty text; rethrowing it would be undefined
    // behaviour.
    EXPECT_EQ(localizedDescription(nullptr), "");
}

} // namespace
} // namespace jorvale
