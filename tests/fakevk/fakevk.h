/* Control interface of fakevk, the scriptable stand-in Vulkan implementation
 * that the tests put beside the library as libvulkan.so.1.
 *
 * fakevk exports vkGetInstanceProcAddr and the functions below. Shaders never
 * run: copies and fills are carried out at vkQueueSubmit on host memory, while
 * dispatches and barriers are only recorded for the test to inspect. Each
 * device has a timestamp clock that a dispatch advances, at vkQueueSubmit, by
 * one tick per workgroup (x*y*z); a timestamp query writes the clock, cut to
 * the queue family's timestampValidBits.
 *
 * ---- Scenario text ---------------------------------------------------------
 * One statement per line; blanks separate words; '#' starts a comment. The same
 * text comes from fakevk_script() or, at first use, from the file named by the
 * environment variable FAKEVK_SCENARIO (a broken file aborts the process).
 * Without any scenario one good discrete GPU "Fake GPU" is present.
 *
 * Numbers are decimal or 0x-hex, optionally followed by K, M, G or T (powers of
 * 1024). Versions are major.minor[.patch]. Results are VkResult names
 * (VK_ERROR_DEVICE_LOST) or numbers. Flag sets are names joined by '|', or none.
 *
 * Implementation-wide statements:
 *   loader <version>|absent       vkEnumerateInstanceVersion reports <version>
 *                                 (default 1.3.0); absent: the command is missing
 *   instance_extension <name>     listed by vkEnumerateInstanceExtensionProperties
 *   layer <name>                  an instance layer that vkCreateInstance accepts
 *   missing <command>             every lookup of <command> returns NULL
 *   fail <command> <n> <result>   the n-th call (1-based, counted from the load
 *                                 of the scenario; 0 = every call) of <command>
 *                                 returns <result> and does nothing else (no
 *                                 object, no count written); only for commands
 *                                 that return a VkResult
 *   no_devices                    no physical device at all
 *   download <hex bytes>          the next download (a copy into host-visible
 *                                 memory, in execution order) writes these bytes,
 *                                 two hex digits each, instead of its source's;
 *                                 each line serves one download, in order; a
 *                                 download of another size is the use error
 *                                 download_size and copies as usual
 *   cache_data <hex bytes>|empty  what every vkGetPipelineCacheData returns in
 *                                 place of the cache's own data
 *   cache_data_size <n>           that data (scripted or the cache's own) is at
 *                                 least n bytes, made up with zero bytes
 *   cache_data_delay <ms>         every vkGetPipelineCacheData call takes ms
 *                                 milliseconds (a slow driver, a slow disk)
 * So a failing extension enumeration is
 * `fail vkEnumerateInstanceExtensionProperties 0 VK_ERROR_OUT_OF_HOST_MEMORY`, an
 * instance that cannot be made `fail vkCreateInstance 0 VK_ERROR_INCOMPATIBLE_DRIVER`.
 * An injected VK_ERROR_DEVICE_LOST loses the device of that call for good: every
 * later call on it that returns a VkResult (waits included) gives
 * VK_ERROR_DEVICE_LOST, logged with lost=1, until it is destroyed; a new device
 * works. Any other injected failure of vkWaitForFences leaves the work of the
 * fence's submission running ("in flight") until vkQueueWaitIdle or
 * vkDeviceWaitIdle succeeds, a later wait on the fence succeeds, or the device
 * is lost.
 * vkCreateInstance fails by itself, as a loader does, with
 * VK_ERROR_LAYER_NOT_PRESENT / VK_ERROR_EXTENSION_NOT_PRESENT for a layer or an
 * extension not in the scenario; vkCreateDevice with
 * VK_ERROR_EXTENSION_NOT_PRESENT / VK_ERROR_FEATURE_NOT_PRESENT likewise;
 * enumerations report VK_INCOMPLETE when the array is too small; an allocation
 * beyond what is left of its heap gives VK_ERROR_OUT_OF_DEVICE_MEMORY.
 *
 * `device <name...>` adds a physical device (the rest of the line is its
 * deviceName) and starts its block; the first one replaces the default device.
 * A new device starts with every value of the default "Fake GPU"; the lines
 * that follow change the current device (defaults in parentheses):
 *   type discrete|integrated|virtual|cpu|other             (discrete)
 *   api <version>                                          (1.3.0)
 *   limits [invocations=N] [size=X,Y,Z] [push=N] [shared=N] [storage_range=N]
 *                                        (1024, 1024,1024,64, 256, 32768, 128M)
 *   features [shaderFloat64=0|1] [shaderInt64=0|1] [bufferDeviceAddress=0|1]
 *                                                          (all 1)
 *   queue flags=<graphics|compute|transfer|sparse|protected> count=N [timestamp_bits=N]
 *                                        (one family compute|graphics|transfer, 1 queue;
 *                                         timestamp_bits 64, 0 = no timestamps)
 *   timestamps [period=X] [compute_and_graphics=0|1] [start=N]
 *                                        timestampPeriod (1.0 ns per tick),
 *                                        timestampComputeAndGraphics (1), and the
 *                                        clock of a new device (0 ticks)
 *   heap size=N [flags=device_local|multi_instance]
 *                                        (0: 8G device_local, 1: 16G none)
 *   memtype flags=<device_local|host_visible|host_coherent|host_cached|
 *                  lazily_allocated|protected> heap=N
 *                                        (0: device_local on 0,
 *                                         1: host_visible|host_coherent on 1,
 *                                         2: host_visible|host_coherent|host_cached on 1)
 *   memory_type_bits N                   memoryTypeBits of every buffer (all types)
 *   extension <name>                     a device extension (none)
 *   budget heap=N budget=N usage=N       VkPhysicalDeviceMemoryBudgetPropertiesEXT
 *                                        values (default: budget = heap size,
 *                                        usage = bytes allocated from the heap)
 *   driver_version N                     driverVersion (1)
 *   cache_uuid <32 hex digits>           pipelineCacheUUID ("fakevk", zeros)
 * Every device has vendorID 0xFA4E and deviceID its position (from 1).
 * The first queue, heap or memtype line of a device replaces that default list.
 *
 * Example:
 *   loader 1.2.0
 *   instance_extension VK_KHR_portability_enumeration
 *   fail vkQueueSubmit 3 VK_ERROR_DEVICE_LOST
 *   device Small GPU
 *   type integrated
 *   features shaderFloat64=0
 *   device Big GPU
 *   heap size=24G flags=device_local
 *   heap size=64G
 *   extension VK_EXT_memory_budget
 *
 * ---- Event log -------------------------------------------------------------
 * One line per command call, in call order: the command's name, then
 * key=value words (the arguments first, then what the call produced, such as
 * the new handle), ending in result=<VkResult name> for commands that return
 * one, followed by injected=1 when a scripted fault produced it. Handles are
 * 0x-hex (0x0 for a null handle), flags 0x-hex, sizes and counts decimal
 * (size=whole for VK_WHOLE_SIZE), versions major.minor.patch, booleans 0/1,
 * lists comma-joined ("-" when empty), a null string "(null)"; a value with
 * blanks is put in double quotes. Lines as the library's calls make them:
 *   vkGetInstanceProcAddr instance=0x0 name=vkCreateInstance found=1
 *   vkCreateInstance api=1.2.0 app=VornTarsel app_version=0 engine=vorn_gpu
 *       engine_version=0 flags=0x0 extensions=- layers=- instance=0x1010 result=VK_SUCCESS
 *   vkGetPhysicalDeviceFeatures2 physical=0x1020 chain=51     (sTypes chained)
 *   vkCreateDevice physical=0x1020 queue_family=0 queue_count=1 priority=1
 *       shaderFloat64=1 shaderInt64=1 bufferDeviceAddress=1 other_features=0
 *       enabled_features=null extensions=- layers=- device=0x1030 result=VK_SUCCESS
 *   vkCreatePipelineLayout device=.. flags=0x0 set_layouts=0 push_ranges=0x20:0:128 ..
 *       (set_layouts: their count, then layouts= their handles)
 *   vkCreateDescriptorSetLayout device=.. flags=0x0 bindings=0:7:1:0x20,1:7:1:0x20
 *       layout=0x.. result=VK_SUCCESS   (binding:type:count:stages)
 *   vkCreateDescriptorPool device=.. flags=0x0 max_sets=64 pool_sizes=7:384 pool=0x.. ..
 *       (type:count; an allocation beyond them gives VK_ERROR_OUT_OF_POOL_MEMORY)
 *   vkAllocateDescriptorSets device=.. pool=.. count=1 layouts=0x.. sets=0x.. ..
 *   vkUpdateDescriptorSets device=.. writes=2 copies=0 sets=0x..,0x.. bindings=0,1
 *       buffers=0x..,0x.. offsets=0,0 ranges=whole,whole
 *   vkCreateBuffer device=.. size=112 usage=0x20023 sharing=0 flags=0x0 queue_families=0 ..
 *   vkAllocateMemory device=.. size=256 type=0 allocate_flags=0x2 device_mask=0 ..
 *   vkMapMemory device=.. memory=.. offset=0 size=whole flags=0x0 result=VK_SUCCESS
 *   vkCreateShaderModule device=.. code_size=1234 flags=0x0 hash=0x.. module=0x.. ..
 *   vkCreatePipelineCache device=.. flags=0x0 initial_size=40 initial_hash=0x..
 *       accepted=1 cache=0x.. result=VK_SUCCESS
 *       (accepted: the initial data carries this device's header and is used;
 *       other data is ignored, as by a driver)
 *   vkGetPipelineCacheData device=.. cache=.. size=40 data_size=40 data_hash=0x..
 *       (the data: this device's VkPipelineCacheHeaderVersionOne, then one
 *       8-byte key per pipeline made through the cache; VK_INCOMPLETE when
 *       the buffer is too small)
 *   vkCreateComputePipelines device=.. cache=0x.. count=1 flags=0x0 stage=0x20
 *       module=0x.. entry=main spec_entries=0:0:4;1:4:4 spec_data=0000000000000000
 *       layout=0x.. base_pipeline=0x0:0 cached=0 pipelines=0x.. result=VK_SUCCESS
 *       (per create info, comma-joined; spec entries id:offset:size; cached,
 *       with a cache only: whether the cache knew the pipeline already)
 *   vkCreateCommandPool device=.. flags=0x2 family=0 pool=0x.. result=VK_SUCCESS
 *   vkAllocateCommandBuffers device=.. pool=.. level=0 count=1 command_buffers=0x.. ..
 *   vkBeginCommandBuffer cmd=.. flags=0x1 result=VK_SUCCESS
 *   vkCmdPipelineBarrier cmd=.. src_stage=0x10000 dst_stage=0x1800 dependency_flags=0x0
 *       memory_barriers=1 buffer_barriers=0 image_barriers=0 src_access=.. dst_access=..
 *   vkCmdPushConstants cmd=.. layout=.. stages=0x20 offset=0 size=56
 *   vkCmdBindDescriptorSets cmd=.. bind_point=1 layout=.. first_set=0 sets=0x..
 *       dynamic_offsets=0
 *   vkCmdDispatch cmd=.. pipeline=.. x=4 y=2 z=1
 *   vkCmdCopyBuffer cmd=.. src=.. dst=.. regions=1 src_offset=0 dst_offset=0 size=100
 *   vkCmdFillBuffer cmd=.. buffer=.. offset=0 size=whole data=0x0
 *   vkCreateQueryPool device=.. type=2 count=64 flags=0x0 pool=0x.. result=VK_SUCCESS
 *   vkCmdResetQueryPool cmd=.. pool=.. first=0 count=64
 *   vkCmdWriteTimestamp cmd=.. stage=0x2000 pool=.. query=0
 *   vkGetQueryPoolResults device=.. pool=.. first=0 count=3 data_size=24 stride=8
 *       flags=0x3 result=VK_SUCCESS   (VK_NOT_READY while a query is unwritten)
 *   vkQueueSubmit queue=.. submits=1 command_buffers=1 wait_semaphores=0
 *       signal_semaphores=0 fence=.. submit=1 result=VK_SUCCESS
 *   vkWaitForFences device=.. fences=.. wait_all=1 timeout=0xffffffffffffffff ..
 *   vkQueueWaitIdle queue=.. result=VK_SUCCESS
 *   vkDestroyBuffer device=.. buffer=..
 * Use errors (what a real driver or the validation layer would object to)
 * follow the line of the call that made them:
 *   error in=<command> what=<code> [key=value...]
 * Codes: unknown_handle / destroyed_handle (kind= handle=), wrong_parent (an
 * object of another device or instance), invalid_argument (reason=...),
 * live_children (destroying a device or instance that still owns objects),
 * not_recording, not_executable (submitting a buffer not ended, or a one-time
 * buffer again), not_resettable (pool without RESET_COMMAND_BUFFER),
 * already_signalled (submit with a signalled fence), copy_out_of_bounds,
 * fill_out_of_bounds, overlapping_copy, push_outside_layout, no_pipeline,
 * layout_mismatch, not_bound, already_bound, bind_out_of_bounds, not_mapped,
 * already_mapped, not_host_visible, feature_not_enabled, in_use (resetting,
 * submitting or destroying a command buffer, fence, buffer or memory that work
 * in flight uses, or the device while work is in flight),
 * extension_not_enabled, extension_not_supported, wait_never_signals (an
 * endless wait on a fence nothing will signal; returns VK_TIMEOUT),
 * download_size (scripted= copied=), no_descriptor_set (a dispatch of a
 * pipeline whose layout has a set, with none bound at set 0), query_not_reset
 * (a timestamp into a query not reset since it was made or last written),
 * no_timestamps (a timestamp on a queue family without valid bits),
 * query_not_written (results waited for on a query nothing wrote; returns
 * VK_NOT_READY). A dispatch whose pipeline,
 * descriptor set or bound buffer was destroyed (a set: its pool reset or
 * destroyed) before its submission is destroyed_handle at vkQueueSubmit;
 * destroying a pipeline, or resetting, destroying or writing descriptors that
 * work in flight uses, is in_use. layout_mismatch also covers a set bound
 * with, or dispatched by, a pipeline layout whose set layout is another.
 *
 * Buffers report size rounded up to 256 bytes, alignment 256; each allocation
 * is its own zeroed host block. Device addresses are 256-aligned values outside
 * the host's address space, with a gap after every buffer.
 */
#ifndef FAKEVK_H
#define FAKEVK_H

#include <stddef.h>
#include <stdint.h>

#define FAKEVK_API __attribute__((visibility("default")))
#define FAKEVK_MAX_PUSH 256
#define FAKEVK_MAX_BINDINGS 8

#ifdef __cplusplus
extern "C" {
#endif

/* One vkCmdDispatch, as executed by a vkQueueSubmit (a dispatch without a
 * bound pipeline is an error and is not kept). */
struct fakevk_dispatch {
  int submit;        /* 1-based number of the vkQueueSubmit that ran it */
  int command_index; /* which vkCmd* call since vkBeginCommandBuffer, from 0 */
  uint64_t command_buffer;
  int order; /* among the dispatches and barriers executed since the log was cleared */
  uint64_t pipeline;        /* the bound compute pipeline */
  uint64_t pipeline_layout; /* layout the pipeline was created with */
  uint64_t shader_size;     /* codeSize of the module the pipeline was made from */
  uint64_t shader_hash;     /* fakevk_hash() of that code */
  uint32_t group_count[3];
  /* Of the last vkCmdPushConstants before it, 0 if none; the push fields and
   * reaches are all 0 for a pipeline whose layout has no push-constant range. */
  uint64_t push_layout;
  uint32_t push_stages;
  uint32_t push_offset;
  uint32_t push_size;
  unsigned char push[FAKEVK_MAX_PUSH]; /* push-constant bytes as all pushes of
                                          this recording left them */
  /* What the kernel can reach: for each 8-byte word of push constants, the
   * buffer whose address range held that value at submit (0 for none), and in
   * bit k of reaches_mapped whether reaches[k] is bound to memory the host has
   * mapped. */
  uint64_t reaches[FAKEVK_MAX_PUSH / 8];
  uint32_t reaches_mapped;
  /* What the kernel reaches through descriptors: the set bound at set 0 (0
   * when the pipeline's layout has no set), and per binding the buffer that
   * set held when the dispatch was recorded (0 where nothing was written). */
  uint64_t descriptor_set;
  uint64_t bound[FAKEVK_MAX_BINDINGS];
};

/* One vkCmdPipelineBarrier, as executed by a vkQueueSubmit. */
struct fakevk_barrier {
  int submit; /* as in fakevk_dispatch */
  int command_index;
  uint64_t command_buffer;
  int order;
  uint32_t src_stage;
  uint32_t dst_stage;
  uint32_t dependency_flags;
  uint32_t memory_barrier_count;
  uint32_t buffer_barrier_count;
  uint32_t image_barrier_count;
  uint32_t src_access; /* union over the memory barriers */
  uint32_t dst_access;
};

/* Resets all state (objects, memory, log, counters, faults) and loads the
 * scenario. Returns 0, or the 1-based number of the first bad line, in which
 * case the message goes to stderr and nothing changes. */
FAKEVK_API int fakevk_script(const char* text);

/* Adds a fault like the scenario's `fail` line; occurrence counts from the load
 * of the scenario (warm up, then fail the next call with
 * fakevk_fail(c, fakevk_calls(c) + 1, r)). result 0 removes the faults of
 * command; command NULL removes all. Returns 0, or -1 for a command that is
 * unknown or returns no VkResult. */
FAKEVK_API int fakevk_fail(const char* command, int occurrence, int result);

/* Calls of a command since the scenario was loaded (failed ones included). */
FAKEVK_API int fakevk_calls(const char* command);

/* Objects created and not yet destroyed, and a list "kind=0xhandle ..." of them. */
FAKEVK_API int fakevk_live_objects(void);
FAKEVK_API const char* fakevk_live_list(void);

/* The event log (see above) and the number of error lines in it. The returned
 * text stays valid until the calling thread asks again. */
FAKEVK_API const char* fakevk_events(void);
FAKEVK_API int fakevk_error_count(void);

/* Forgets the event log, the dispatch and barrier lists and the error count;
 * objects, counters and faults stay. */
FAKEVK_API void fakevk_clear_events(void);

/* Successful vkQueueSubmit calls since the scenario was loaded. */
FAKEVK_API int fakevk_submit_count(void);

/* Executed dispatches and barriers, in execution order; get returns 0 on
 * success, -1 when i is out of range. */
FAKEVK_API int fakevk_dispatch_count(void);
FAKEVK_API int fakevk_get_dispatch(int i, struct fakevk_dispatch* out);
FAKEVK_API int fakevk_barrier_count(void);
FAKEVK_API int fakevk_get_barrier(int i, struct fakevk_barrier* out);

/* Host view of a device address: the bytes at that address inside a live
 * buffer (NULL when no live, bound buffer holds it), and the size of the buffer
 * that holds it (0 when none). */
FAKEVK_API void* fakevk_buffer_bytes(uint64_t device_address);
FAKEVK_API uint64_t fakevk_buffer_size(uint64_t device_address);

/* The hash fakevk keeps of shader code (64-bit FNV-1a over the bytes). */
FAKEVK_API uint64_t fakevk_hash(const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
