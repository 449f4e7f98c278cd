/* Control interface of fakevk, the scriptable stand-in Vulkan implementation
 * that the tests put beside the library as libvulkan.so.1.
 *
 * fakevk exports vkGetInstanceProcAddr and the functions below. Shaders never
 * run: copies and fills are carried out at vkQueueSubmit on host memory, while
 * dispatches and barriers are only recorded for the test to inspect.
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
 *                                 returns <result> without any other effect;
 *                                 only for commands that return a VkResult
 *   no_devices                    no physical device at all
 *
 * `device <name...>` adds a physical device (the rest of the line is its
 * deviceName) and starts its block; the first one replaces the default device.
 * A new device starts with every value of the default "Fake GPU"; the lines
 * that follow change the current device:
 *   type discrete|integrated|virtual|cpu|other             (discrete)
 *   api <version>                                          (1.3.0)
 *   limits [invocations=N] [size=X,Y,Z] [push=N] [shared=N]
 *                                        (1024, 1024,1024,64, 256, 32768)
 *   features [shaderFloat64=0|1] [shaderInt64=0|1] [bufferDeviceAddress=0|1]
 *                                                          (all 1)
 *   queue flags=<graphics|compute|transfer|sparse|protected> count=N
 *                                        (one family compute|graphics|transfer, 1 queue)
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
 * key=value words, ending in result=<VkResult name> for commands that return
 * one (with injected=1 when a scripted fault produced it). Handles are 0x-hex
 * (0x0 for a null handle), flags 0x-hex, sizes and counts decimal, versions
 * major.minor.patch, booleans 0/1, lists comma-joined ("-" when empty), a null
 * string "(null)". Lookups appear as
 *   vkGetInstanceProcAddr instance=0x0 name=vkCreateInstance found=1
 * Some lines, for orientation:
 *   vkCreateInstance api=1.2.0 app=VornTarsel app_version=0 engine=vorn_gpu
 *       engine_version=0 flags=0x0 extensions=- layers=- result=VK_SUCCESS instance=0x1010
 *   vkCreateDevice physical=0x1000 queue_family=0 queue_count=1 priority=1
 *       shaderFloat64=1 shaderInt64=1 bufferDeviceAddress=1 enabled_features=null
 *       extensions=- layers=- result=VK_SUCCESS device=0x1020
 *   vkCreateBuffer device=0x1020 size=112 usage=0x20023 sharing=0 flags=0x0 ...
 *   vkAllocateMemory device=.. size=256 type=0 allocate_flags=0x2 ...
 *   vkCmdCopyBuffer cmd=.. src=.. dst=.. regions=1 src_offset=0 dst_offset=0 size=100
 *   vkQueueSubmit queue=.. submits=1 command_buffers=1 wait_semaphores=0
 *       signal_semaphores=0 fence=.. result=VK_SUCCESS submit=1
 * Use errors follow the line of the call that made them:
 *   error in=<command> what=<code> [details]
 * with codes unknown_handle, destroyed_handle, wrong_device, invalid_argument,
 * live_children, not_recording, not_executable, not_resettable, already_signalled,
 * copy_out_of_bounds, fill_out_of_bounds, overlapping_copy, push_outside_layout,
 * no_pipeline, layout_mismatch, not_bound, already_bound, bind_out_of_bounds,
 * not_mapped, already_mapped, not_host_visible, feature_not_enabled,
 * extension_not_supported, wait_never_signals.
 */
#ifndef FAKEVK_H
#define FAKEVK_H

#include <stddef.h>
#include <stdint.h>

#define FAKEVK_API __attribute__((visibility("default")))
#define FAKEVK_MAX_PUSH 256

#ifdef __cplusplus
extern "C" {
#endif

/* One vkCmdDispatch, as executed by a vkQueueSubmit. */
struct fakevk_dispatch {
  int submit;                 /* 1-based number of the vkQueueSubmit that ran it */
  int command_index;          /* position among the commands of its command buffer */
  uint64_t command_buffer;
  uint64_t pipeline;          /* bound compute pipeline, 0 when none was bound */
  uint64_t pipeline_layout;   /* layout the pipeline was created with */
  uint64_t shader_size;       /* codeSize of the module the pipeline was made from */
  uint64_t shader_hash;       /* fakevk_hash() of that code */
  uint32_t group_count[3];
  uint64_t push_layout;       /* of the last vkCmdPushConstants before it, 0 if none */
  uint32_t push_stages;
  uint32_t push_offset;
  uint32_t push_size;
  unsigned char push[FAKEVK_MAX_PUSH]; /* push-constant bytes as they stood */
};

/* One vkCmdPipelineBarrier, as executed by a vkQueueSubmit. */
struct fakevk_barrier {
  int submit;
  int command_index;
  uint64_t command_buffer;
  uint32_t src_stage;
  uint32_t dst_stage;
  uint32_t dependency_flags;
  uint32_t memory_barrier_count;
  uint32_t buffer_barrier_count;
  uint32_t image_barrier_count;
  uint32_t src_access;        /* union over the memory barriers */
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
