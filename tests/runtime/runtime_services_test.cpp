// Buffers, pipelines and the command stream against the stand-in Vulkan.
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "fake_fixture.h"
#include "kernels/kernels.h"

namespace {

using fixture::failure_of;

// Three types: 0 device-local, 1 host-visible|coherent, 2 ... |cached.
constexpr const char* kDefault = "";

// A request is rounded up to the next multiple of 16, and zero bytes still yields a real 16-byte
// buffer. So 17 becomes 32 and 100 becomes 112 (7 * 16), while 16 stays as it is.
TEST(Buffers, SizesAreRoundedTo16) {
  fixture::script(kDefault);
  gx::Device& d = gx::device();
  for (const auto& [asked, got] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 16}, {1, 16}, {16, 16}, {17, 32}, {100, 112}}) {
    gx::Buffer b = gx::create_buffer(d, asked, gx::MemKind::DeviceLocal, "t");
    EXPECT_EQ(b.size, got) << asked;
    EXPECT_NE(b.address, 0u);
    // No host pointer is expected because the default type 0, which DeviceLocal lands on, is not
    // host visible.
    EXPECT_EQ(b.mapped, nullptr);
    gx::destroy_buffer(d, b);
  }
  EXPECT_NE(fixture::event_line("vkCreateBuffer").find("usage=0x20023"), std::string::npos);
  EXPECT_NE(fixture::event_line("vkAllocateMemory").find("allocate_flags=0x2"), std::string::npos);
}

// One simulated memory layout and the type index each kind of buffer must end up in. Types are
// numbered from 0 in the order of their memtype lines; an empty text keeps the default three
// types.
struct TypeCase {
  const char* name;
  const char* memory;  // memtype lines (and memory_type_bits)
  int device_local, upload, readback;  // expected type index, -1 = no suitable type
};

// Required flags narrow the choice, preferred flags rank what is left, and the lowest index wins a
// tie. In "several_host_types" upload takes 1 rather than 2, and readback takes 3, the first
// cached one, rather than 4. In "device_local_not_allowed" the mask 1 admits only type 0, so even
// DeviceLocal falls back to host memory. Host kinds insist on coherent memory: a type that is
// cached but not coherent is passed over for readback, and with no coherent type at all both host
// kinds fail with -1.
const TypeCase kTypes[] = {
    {"usual", "", 0, 1, 2},
    {"device_local_not_allowed",
     "memtype flags=host_visible|host_coherent heap=0\nmemtype flags=device_local heap=0\n"
     "memory_type_bits 1\n",
     0, 0, 0},
    {"several_host_types",
     "memtype flags=device_local heap=0\nmemtype flags=host_visible|host_coherent heap=1\n"
     "memtype flags=host_visible|host_coherent heap=1\n"
     "memtype flags=host_visible|host_coherent|host_cached heap=1\n"
     "memtype flags=host_visible|host_coherent|host_cached heap=1\n",
     0, 1, 3},
    {"cached_not_coherent_is_not_readback",
     "memtype flags=host_visible|host_cached heap=1\nmemtype flags=host_visible|host_coherent heap=1\n",
     0, 1, 1},
    {"no_host_coherent_type",
     "memtype flags=device_local heap=0\nmemtype flags=host_visible heap=1\n", 0, -1, -1},
    {"unified_memory", "memtype flags=device_local|host_visible|host_coherent heap=0\n", 0, 0, 0},
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class MemoryTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(MemoryTypes, ChoosesRequiredThenPreferred) {
  const TypeCase& c = GetParam();
  fixture::script(std::string("device G\n") + c.memory);
  gx::Device& d = gx::device();
  const gx::MemKind kinds[] = {gx::MemKind::DeviceLocal, gx::MemKind::Upload, gx::MemKind::Readback};
  const int expected[] = {c.device_local, c.upload, c.readback};
  for (int k = 0; k < 3; ++k) {
    // Each kind starts with an empty event log, so the allocation looked up below belongs to this
    // round.
    fakevk_clear_events();
    const int before = fakevk_live_objects();
    gx::Buffer b;
    const auto f = failure_of([&] { b = gx::create_buffer(d, 64, kinds[k], "my label"); });
    // The failure carries the caller's label, and the live object count must be back where it was,
    // so nothing made before the type lookup may remain.
    if (expected[k] < 0) {
      EXPECT_EQ(f.code, 3002);
      EXPECT_EQ(f.message, "my label: no suitable memory type");
      EXPECT_EQ(fakevk_live_objects(), before);
      continue;
    }
    // This has to stop the test, since the checks below need a buffer that was really created.
    ASSERT_FALSE(f.thrown) << f.message;
    // The trailing space ends the number, so an expected type 1 can't match a line that says
    // type=10.
    EXPECT_NE(fixture::event_line("vkAllocateMemory").find("type=" + std::to_string(expected[k]) + " "),
              std::string::npos)
        << k << ": " << fixture::event_line("vkAllocateMemory");
    // Mapped wherever the host can see the memory: staging always, work memory
    // where it is host-visible too.
    constexpr VkMemoryPropertyFlags kHostCoherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The expectation comes from the chosen type's own flags, not from the kind. In
    // "unified_memory" a DeviceLocal buffer is therefore mapped as well, while in
    // "cached_not_coherent_is_not_readback" it lands on type 0, which lacks the coherent bit, and
    // must stay unmapped.
    const VkMemoryPropertyFlags flags = d.memory_properties.memoryTypes[expected[k]].propertyFlags;
    EXPECT_EQ(b.mapped != nullptr, (flags & kHostCoherent) == kHostCoherent) << k;
    gx::destroy_buffer(d, b);
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Buffers, MemoryTypes, testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Buffers, EveryFailingStepReleasesWhatWasMade) {
  fixture::script(kDefault);
  gx::Device& d = gx::device();
  const int baseline = fakevk_live_objects();
  // Readback is used because its memory gets mapped, so creation reaches vkMapMemory, the last
  // step in the list.
  for (const char* command : {"vkCreateBuffer", "vkAllocateMemory", "vkBindBufferMemory", "vkMapMemory"}) {
    // Failures are addressed by call number, so the count so far plus one hits the very next call
    // of that command.
    fakevk_fail(command, fakevk_calls(command) + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const auto f = failure_of([&] { gx::create_buffer(d, 100, gx::MemKind::Readback, "stage"); });
    EXPECT_EQ(f.code, 3002) << command;
    EXPECT_EQ(f.message, "stage: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)") << command;
    // Whichever step fails, everything made by the steps before it must be gone again; the list in
    // the message shows what leaked.
    EXPECT_EQ(fakevk_live_objects(), baseline) << command << ": " << fakevk_live_list();
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

TEST(Buffers, DestroyingAnEmptyBufferCallsNothing) {
  fixture::script(kDefault);
  gx::Device& d = gx::device();
  fakevk_clear_events();
  // A default-constructed buffer holds no handles, and destroying it must not reach Vulkan.
  gx::Buffer empty;
  gx::destroy_buffer(d, empty);
  gx::Buffer b = gx::create_buffer(d, 16, gx::MemKind::Upload, "t");
  gx::destroy_buffer(d, b);
  // The second call has to find the buffer as good as empty, so destroy_buffer must leave no stale
  // handles behind. Each count below stays at 1 for three destroy calls; the unmap is there
  // because Upload memory is mapped.
  gx::destroy_buffer(d, b);
  EXPECT_EQ(fixture::event_lines("vkDestroyBuffer"), 1);
  EXPECT_EQ(fixture::event_lines("vkFreeMemory"), 1);
  EXPECT_EQ(fixture::event_lines("vkUnmapMemory"), 1);
}

// ---- pipelines --------------------------------------------------------------

TEST(Pipelines, CachedPerKernelAndPrecision) {
  fixture::script(kDefault);
  gx::Device& d = vg::dev();
  const VkPipeline radix = d.pipeline(0, false, 0, 0);
  EXPECT_EQ(d.pipeline(0, false, 0, 0), radix);
  const VkPipeline radix32 = d.pipeline(0, true, 0, 0);
  EXPECT_NE(radix32, radix);
  // Three requests lead to two creations, since the repeated one is served from the cache. Shader
  // modules are needed only while a pipeline is being built, so as many are destroyed as were
  // created.
  EXPECT_EQ(fakevk_calls("vkCreateComputePipelines"), 2);
  EXPECT_EQ(fakevk_calls("vkCreateShaderModule"), 2);
  EXPECT_EQ(fakevk_calls("vkDestroyShaderModule"), 2);
  // With the last two arguments zero, kernel 0 is stored under key 0, and under key 128 when the
  // 32-bit variant is asked for. The two precisions never share an entry.
  EXPECT_EQ(d.pipelines.count(0u), 1u);
  EXPECT_EQ(d.pipelines.count(128u), 1u);
  // Event index 1 is the second module created, which must come from the 32-bit shader table.
  EXPECT_NE(fixture::event_line("vkCreateShaderModule", 1)
                .find("code_size=" + std::to_string(vg::kShaders32[vg::kKernelRadix].size)),
            std::string::npos);
  const std::string line = fixture::event_line("vkCreateComputePipelines");
  std::ostringstream cache;
  cache << "cache=0x" << std::hex << reinterpret_cast<uintptr_t>(d.pipeline_cache.handle);
  // Without this check a null cache would go unnoticed, as the text searched for would be built
  // from the same null handle.
  ASSERT_NE(d.pipeline_cache.handle, VK_NULL_HANDLE);
  for (const std::string& part : {std::string("entry=main"), cache.str()})
    EXPECT_NE(line.find(part + " "), std::string::npos) << part << " in " << line;
}

TEST(Pipelines, UnknownKernelBeforeAndAfterRegistration) {
  fixture::script(kDefault);
  gx::Device& d = gx::device();  // nothing registered yet
  EXPECT_EQ(failure_of([&] { d.pipeline(0, false, 0, 0); }).message, "unknown GPU kernel");
  // This registers the kernels on the device that d already refers to. Ids outside the registered
  // set must still be refused, on both sides of the range.
  vg::dev();
  for (int kernel : {3, -1}) {
    const auto f = failure_of([&] { d.pipeline(kernel, false, 0, 0); });
    EXPECT_EQ(f.code, -41);
    EXPECT_EQ(f.message, "unknown GPU kernel");
  }
  // The id is checked before any Vulkan object is made.
  EXPECT_EQ(fakevk_calls("vkCreateShaderModule"), 0);
}

TEST(Pipelines, Fp64OnDeviceWithoutItLeavesCacheAlone) {
  fixture::script(kDefault);
  // Set before vg::dev(), where this test first obtains the device.
  setenv("VORN_VULKAN_NO_FP64", "1", 1);
  gx::Device& d = vg::dev();
  // Passing false asks for the FP64 variant, which is refused before a module or cache entry
  // exists. The same kernel in FP32 must still work afterwards, as the last check shows.
  const auto f = failure_of([&] { d.pipeline(1, false, 0, 0); });
  EXPECT_EQ(f.code, -54);
  EXPECT_EQ(f.message, "GPU without FP64 shader support (shaderFloat64): use FP32");
  EXPECT_TRUE(d.pipelines.empty());
  EXPECT_EQ(fakevk_calls("vkCreateShaderModule"), 0);
  EXPECT_NE(d.pipeline(1, true, 0, 0), VK_NULL_HANDLE);
}

TEST(Pipelines, FailedCreationNamesKernelAndCachesNothing) {
  // The two failures hit successive requests. The first request creates module 1 and then fails on
  // pipeline 1; the second fails on module 2 and never gets to a pipeline. The final request uses
  // module 3 and pipeline 2, which both succeed.
  fixture::script("fail vkCreateComputePipelines 1 VK_ERROR_OUT_OF_DEVICE_MEMORY\n"
                  "fail vkCreateShaderModule 2 VK_ERROR_OUT_OF_HOST_MEMORY\n");
  gx::Device& d = vg::dev();
  const int baseline = fakevk_live_objects();
  auto f = failure_of([&] { d.pipeline(0, true, 0, 0); });
  EXPECT_EQ(f.code, 3002);
  EXPECT_EQ(f.message, "Create pipeline fft_radix_fp32: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)");
  f = failure_of([&] { d.pipeline(1, true, 0, 0); });
  EXPECT_EQ(f.message, "vkCreateShaderModule: VK_ERROR_OUT_OF_HOST_MEMORY (-1)");
  EXPECT_TRUE(d.pipelines.empty());
  // The module made for the first request must be released although its pipeline was never
  // created.
  EXPECT_EQ(fakevk_live_objects(), baseline) << fakevk_live_list();
  EXPECT_NE(d.pipeline(0, true, 0, 0), VK_NULL_HANDLE);  // tried again
  // An exception thrown while a pipeline is being built must not leave the mutex held, or the next
  // request would block.
  EXPECT_TRUE(d.pipeline_mutex.try_lock());
  d.pipeline_mutex.unlock();
}

// ---- stream -------------------------------------------------------------------

struct StreamTest : testing::Test {
  void SetUp() override {
    fixture::script(kDefault);
    d = &vg::dev();
    stream = std::make_unique<gx::Stream>(*d, false);
  }
  // The stream goes first, so that no command stream is left when the buffers it worked on are
  // destroyed.
  void TearDown() override {
    stream.reset();
    for (gx::Buffer& b : owned) gx::destroy_buffer(*d, b);
  }
  // The returned reference points into the vector and dangles once a later push_back reallocates
  // it. Tests therefore reserve room for all their buffers before the first call. The buffers stay
  // owned by the fixture and are destroyed in TearDown.
  gx::Buffer& make(uint64_t bytes) {
    owned.push_back(gx::create_buffer(*d, bytes, gx::MemKind::DeviceLocal, "dst"));
    return owned.back();
  }
  gx::Device* d = nullptr;
  std::unique_ptr<gx::Stream> stream;
  std::vector<gx::Buffer> owned;
};

// With a size of zero neither the null host pointer nor the empty buffer is a problem, no staging
// buffer is created and nothing is submitted.
TEST_F(StreamTest, ZeroBytesDoNothing) {
  gx::Buffer empty;
  const int submits = fakevk_submit_count();
  stream->upload(empty, nullptr, 0, "up");
  stream->download(nullptr, empty, 0, "down");
  EXPECT_EQ(stream->staging_up.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(stream->staging_down.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(fakevk_submit_count(), submits);
}

TEST_F(StreamTest, SizeChecksComeBeforeAnyWork) {
  owned.reserve(1);
  gx::Buffer& b = make(100);  // rounded to 112
  std::vector<unsigned char> bytes(113, 7);
  // The limit is the rounded size, not the 100 bytes asked for: 112 passes and 113 is refused.
  stream->upload(b, bytes.data(), 112, "up");
  const int submits = fakevk_submit_count();
  auto f = failure_of([&] { stream->upload(b, bytes.data(), 113, "vg_fft2d upload"); });
  EXPECT_EQ(f.code, -1);
  EXPECT_EQ(f.message, "vg_fft2d upload: upload exceeds buffer size");
  f = failure_of([&] { stream->download(bytes.data(), b, 113, "vg_fft2d download"); });
  EXPECT_EQ(f.message, "vg_fft2d download: download exceeds buffer size");
  EXPECT_EQ(fakevk_submit_count(), submits);
  // Only the download side can be checked for this, because the valid upload above has already
  // created the other staging buffer.
  EXPECT_EQ(stream->staging_down.buffer, VK_NULL_HANDLE);
}

TEST_F(StreamTest, LargeTransfersGoIn16MiBChunks) {
  owned.reserve(1);
  const size_t bytes = 40u << 20;
  gx::Buffer& b = make(bytes);
  std::vector<unsigned char> src(bytes), back(bytes);
  for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  fakevk_clear_events();
  const int submits = fakevk_submit_count();
  stream->upload(b, src.data(), bytes, "up");
  // 40 MiB is split into 16 + 16 + 8 MiB with one submit each. The staging buffer is reused for
  // every chunk and so never needs more than 16 MiB.
  EXPECT_EQ(fakevk_submit_count() - submits, 3);
  EXPECT_EQ(stream->staging_up.size, 16u << 20);
  const char* sizes[] = {"dst_offset=0 size=16777216", "dst_offset=16777216 size=16777216",
                         "dst_offset=33554432 size=8388608"};
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(fixture::event_line("vkCmdCopyBuffer", i).find(sizes[i]), std::string::npos)
        << fixture::event_line("vkCmdCopyBuffer", i);
  // Looking at the device memory directly before downloading tells a broken upload from a broken
  // download.
  EXPECT_EQ(std::memcmp(fakevk_buffer_bytes(b.address), src.data(), bytes), 0);
  stream->download(back.data(), b, bytes, "down");
  EXPECT_EQ(back, src);
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

// Staging is sized by the request, rounded to 16: 100 gives 112, then 1000 does not fit and a new
// buffer of 1008 replaces it. The last request of 500 fits in 1008, so the handle must not change.
TEST_F(StreamTest, DownloadStagingOnlyGrows) {
  owned.reserve(1);
  gx::Buffer& b = make(1000);
  std::vector<unsigned char> out(1000);
  stream->download(out.data(), b, 100, "down");
  EXPECT_EQ(stream->staging_down.size, 112u);
  const VkBuffer first = stream->staging_down.buffer;
  stream->download(out.data(), b, 1000, "down");
  EXPECT_EQ(stream->staging_down.size, 1008u);
  EXPECT_NE(stream->staging_down.buffer, first);
  const VkBuffer second = stream->staging_down.buffer;
  stream->download(out.data(), b, 500, "down");
  EXPECT_EQ(stream->staging_down.buffer, second);
}

// A batch opens with a barrier behind all earlier work, separates dependent
// steps by shader/transfer writes before shader/transfer reads and writes, and
// closes with one that makes the results visible to host reads.
TEST_F(StreamTest, BatchBarriersAreExactlyAsDesigned) {
  owned.reserve(2);
  gx::Buffer& a = make(64);
  gx::Buffer& b = make(64);
  fakevk_clear_events();
  // The three barriers counted below come from begin(), the explicit barrier() and
  // submit_and_wait(), in that order.
  stream->begin();
  stream->fill_zero(a);
  stream->barrier();
  stream->copy(a, 0, b, 16, 0);  // records nothing
  // Copies 32 bytes from the start of a to offset 16 of b, which ends at 48 of 64.
  stream->copy(a, 0, b, 16, 32);
  stream->submit_and_wait("batch");
  EXPECT_EQ(fixture::event_lines("vkCmdCopyBuffer"), 1);
  EXPECT_NE(fixture::event_line("vkCmdFillBuffer").find("offset=0 size=whole data=0x0"), std::string::npos)
      << fixture::event_line("vkCmdFillBuffer");
  ASSERT_EQ(fakevk_barrier_count(), 3);
  // One row per barrier in the order of recording: opening, between the steps, closing.
  struct Expect {
    uint32_t src_stage, dst_stage, src_access, dst_access;
  } expect[] = {
      {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0x1800, VK_ACCESS_MEMORY_WRITE_BIT,
       VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT},
      {0x1800, 0x1800, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
           VK_ACCESS_TRANSFER_WRITE_BIT},
      {0x1800, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_ACCESS_HOST_READ_BIT},
  };
  for (int i = 0; i < 3; ++i) {
    fakevk_barrier got{};
    ASSERT_EQ(fakevk_get_barrier(i, &got), 0);
    EXPECT_EQ(got.src_stage, expect[i].src_stage) << i;
    EXPECT_EQ(got.dst_stage, expect[i].dst_stage) << i;
    EXPECT_EQ(got.src_access, expect[i].src_access) << i;
    EXPECT_EQ(got.dst_access, expect[i].dst_access) << i;
    EXPECT_EQ(got.memory_barrier_count, 1u);
    // The values are unsigned, so a sum of zero stands for all three being zero: one global memory
    // barrier and nothing tied to a buffer or image.
    EXPECT_EQ(got.buffer_barrier_count + got.image_barrier_count + got.dependency_flags, 0u);
  }
  EXPECT_EQ(fakevk_error_count(), 0) << fakevk_events();
}

TEST_F(StreamTest, DispatchRecordsPipelineAndPushBytes) {
  const vg::RadixPush push{16, 32, 48, 12, 4, 1, 10, 12, 1, 1, 0};
  stream->begin();
  // No pipeline is requested beforehand; dispatching obtains it. The stream was built with false,
  // so kernel 0 resolves to cache key 0 and the shader from kShaders rather than kShaders32.
  stream->dispatch_raw(0, &push, sizeof push, 3, 1, 0, 0);
  stream->submit_and_wait("batch");
  ASSERT_EQ(fakevk_dispatch_count(), 1);
  fakevk_dispatch got{};
  fakevk_get_dispatch(0, &got);
  EXPECT_EQ(got.pipeline, reinterpret_cast<uint64_t>(d->pipelines.at(0u)));
  EXPECT_EQ(got.shader_hash, fakevk_hash(vg::kShaders[vg::kKernelRadix].code, vg::kShaders[vg::kKernelRadix].size));
  // A literal instead of sizeof push, so that a change in the size of the push block shows up
  // here.
  EXPECT_EQ(got.push_size, 56u);
  EXPECT_EQ(got.push_stages, static_cast<uint32_t>(VK_SHADER_STAGE_COMPUTE_BIT));
  EXPECT_EQ(std::memcmp(got.push, &push, sizeof push), 0);
  EXPECT_EQ(got.group_count[0], 3u);
  EXPECT_EQ(got.group_count[1], 1u);
  EXPECT_EQ(got.group_count[2], 1u);
}

TEST_F(StreamTest, FailedSubmitReleasesTheQueueLock) {
  fakevk_fail("vkQueueSubmit", fakevk_calls("vkQueueSubmit") + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  stream->begin();
  const auto f = failure_of([&] { stream->submit_and_wait("vg_fft2d"); });
  EXPECT_EQ(f.code, 3002);
  EXPECT_EQ(f.message, "vg_fft2d: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)");
  // The lock taken for submitting must be given up on the error path too, otherwise the next
  // submit on this device would hang.
  EXPECT_TRUE(d->queue_mutex.try_lock());
  d->queue_mutex.unlock();
  stream->begin();  // the stream stays usable
  stream->submit_and_wait("again");
}

TEST(StreamFailures, ConstructionLeavesNothingBehind) {
  fixture::script(kDefault);
  gx::Device& d = vg::dev();
  const int baseline = fakevk_live_objects();
  // The label is what the message starts with. A failing pool is reported under its own command
  // name, while the other two steps share one label.
  struct Case {
    const char* command;
    const char* label;
  } cases[] = {{"vkCreateCommandPool", "vkCreateCommandPool"},
               {"vkAllocateCommandBuffers", "Create command stream"},
               {"vkCreateFence", "Create command stream"}};
  for (const Case& c : cases) {
    fakevk_fail(c.command, fakevk_calls(c.command) + 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    // When a constructor throws, the destructor of that object does not run. The constructor
    // itself has to see that the pool is released when a later step fails.
    const auto f = failure_of([&] { gx::Stream s(d, false); });
    EXPECT_EQ(f.message, std::string(c.label) + ": VK_ERROR_OUT_OF_HOST_MEMORY (-1)");
    EXPECT_EQ(fakevk_live_objects(), baseline) << c.command << ": " << fakevk_live_list();
  }
  for (const char* command : {"vkResetCommandBuffer", "vkBeginCommandBuffer"}) {
    // Here construction succeeds and begin() fails. The stream is destroyed at the end of each
    // round, so the final count must match the baseline again.
    gx::Stream s(d, false);
    fakevk_fail(command, fakevk_calls(command) + 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(failure_of([&] { s.begin(); }).message,
              std::string(command) + ": VK_ERROR_OUT_OF_HOST_MEMORY (-1)");
  }
  EXPECT_EQ(fakevk_live_objects(), baseline) << fakevk_live_list();
}

}  // namespace
