// Generated kernels' pipelines and bound dispatches on the real device, with
// a hand-written storage-buffer kernel in place of a generated one.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "runtime/vk_descriptors.h"
#include "runtime/vk_runtime.h"
#include "scale_copy.h"

namespace {

constexpr size_t kCount = 200;  // floats per buffer: four workgroups, the last one partial
constexpr unsigned kGroups = (kCount + kScaleCopyGroup - 1) / kScaleCopyGroup;

struct GeneratedOnLavapipe : testing::Test {
  void SetUp() override {
    d = &vg::dev();
    stream = std::make_unique<gx::Stream>(*d, true);
    pipeline = d->generated_pipeline("test scale_copy", counted_spirv, "scale_copy");
  }
  void TearDown() override {
    for (gx::Buffer& b : buffers) gx::destroy_buffer(*d, b);
  }
  // A buffer of kCount floats holding values.
  gx::Buffer& buffer(const std::vector<float>& values) {
    buffers.push_back(
        gx::create_buffer(*d, kCount * sizeof(float), gx::MemKind::DeviceLocal, "test"));
    stream->upload(buffers.back(), values.data(), values.size() * sizeof(float), "test upload");
    return buffers.back();
  }
  std::vector<float> read(const gx::Buffer& b) {
    std::vector<float> out(kCount);
    stream->download(out.data(), b, kCount * sizeof(float), "test download");
    return out;
  }

  int spirv_made = 0;
  const std::function<std::vector<uint32_t>()> counted_spirv = [this] {
    ++spirv_made;
    return scale_copy_spirv();
  };
  gx::Device* d = nullptr;
  std::unique_ptr<gx::Stream> stream;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<gx::Buffer> buffers;
};

std::vector<float> ramp() {
  std::vector<float> v(kCount);
  for (size_t i = 0; i < kCount; ++i) v[i] = 0.75f * static_cast<float>(i) - 40.0f;
  return v;
}

TEST_F(GeneratedOnLavapipe, CopiesTheSourceScaledThroughItsBindings) {
  buffers.reserve(3);
  const gx::Buffer& src = buffer(ramp());
  const gx::Buffer& dst = buffer(std::vector<float>(kCount, -1.0f));
  const gx::Buffer& scale = buffer({-2.5f});
  stream->begin();
  stream->dispatch_bound(pipeline, {&src, &dst, &scale, nullptr, nullptr, nullptr}, kGroups, 1, 0);
  stream->submit_and_wait("scale copy");
  const std::vector<float> got = read(dst), in = ramp();
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], in[i] * -2.5f) << i;
}

TEST_F(GeneratedOnLavapipe, OneKeyOnePipelineOneCompile) {
  EXPECT_EQ(d->generated_pipeline("test scale_copy", counted_spirv, "scale_copy"), pipeline);
  EXPECT_EQ(spirv_made, 1);
  EXPECT_EQ(d->pipelines.count(std::string("test scale_copy")), 1u);
  EXPECT_NE(d->generated_pipeline("test scale_copy again", counted_spirv, "scale_copy"), pipeline);
  EXPECT_EQ(spirv_made, 2);
}

// A chain of dependent dispatches, more than the first two pools hold, each
// with its own set: D[k] = D[k-1] * (2 or 1/2). Every link is checked, and the
// second recording reuses the pools.
TEST_F(GeneratedOnLavapipe, ManyDispatchesInOneRecordingAllRun) {
  constexpr size_t kLinks = 3 * gx::kFirstPoolSets + 1;
  buffers.reserve(kLinks + 3);
  const gx::Buffer& twice = buffer({2.0f});
  const gx::Buffer& half = buffer({0.5f});
  buffer(ramp());
  for (size_t k = 1; k <= kLinks; ++k) buffer(std::vector<float>(kCount, 0.0f));
  const size_t first = 2;  // buffers[first + k] is D[k]
  for (int recording = 0; recording < 2; ++recording) {
    stream->begin();
    for (size_t k = 1; k <= kLinks; ++k) {
      const gx::Buffer* factor = k % 2 ? &twice : &half;
      stream->dispatch_bound(
          pipeline,
          {&buffers[first + k - 1], &buffers[first + k], factor, nullptr, nullptr, nullptr},
          kGroups, 1, 0);
      stream->barrier();
    }
    stream->submit_and_wait("chain");
    EXPECT_EQ(stream->descriptor_pools().size(), 3u) << "64 + 128 sets, then a third pool";
  }
  const std::vector<float> in = ramp();
  for (size_t k = 1; k <= kLinks; ++k) {
    const std::vector<float> got = read(buffers[first + k]);
    const float factor = k % 2 ? 2.0f : 1.0f;
    for (size_t i = 0; i < kCount; ++i)
      ASSERT_EQ(got[i], in[i] * factor) << "D" << k << "[" << i << "]";
  }
}

}  // namespace
