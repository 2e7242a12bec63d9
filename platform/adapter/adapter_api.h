/* The virtual adapter library's C interface: fourteen entry points, resolved
 * by name after the library is loaded.
 *
 * Errors follow one rule: a call that fails returns NULL (or FALSE) and leaves
 * the reason in the thread's last system error (errno on Linux).
 * Names are UTF-8. The read-wait handle is a pointer-sized value holding a
 * descriptor that polls readable exactly while received packets wait. */
#ifndef QF_ADAPTER_API_H
#define QF_ADAPTER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QfAdapter* WINTUN_ADAPTER_HANDLE;
typedef struct QfSession* WINTUN_SESSION_HANDLE;
typedef void* WINTUN_HANDLE;
typedef int WINTUN_BOOL;

typedef struct {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} WINTUN_GUID;

typedef enum {
  WINTUN_LOG_INFO = 0,
  WINTUN_LOG_WARN = 1,
  WINTUN_LOG_ERR = 2,
} WINTUN_LOGGER_LEVEL;

/* timestamp: 100 ns units since 1601-01-01 (the adapter's own clock). */
typedef void (*WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, uint64_t timestamp, const char* message);

/* Capacity of a session's rings: a power of two in this range. */
#define WINTUN_MIN_RING_CAPACITY 0x20000u
#define WINTUN_MAX_RING_CAPACITY 0x4000000u
#define WINTUN_MAX_IP_PACKET_SIZE 0xFFFFu
/* Offload mode: every frame starts with this virtio-net header. */
#define QF_ADAPTER_VNET_HDR_LEN 12u
#define QF_ADAPTER_MAX_FRAME_SIZE (WINTUN_MAX_IP_PACKET_SIZE + QF_ADAPTER_VNET_HDR_LEN)

typedef WINTUN_ADAPTER_HANDLE (*WINTUN_CREATE_ADAPTER_FUNC)(const char* name, const char* tunnel_type,
                                                            const WINTUN_GUID* requested_guid);
typedef void (*WINTUN_CLOSE_ADAPTER_FUNC)(WINTUN_ADAPTER_HANDLE adapter);
typedef WINTUN_ADAPTER_HANDLE (*WINTUN_OPEN_ADAPTER_FUNC)(const char* name);
typedef void (*WINTUN_GET_ADAPTER_LUID_FUNC)(WINTUN_ADAPTER_HANDLE adapter, uint64_t* luid);
typedef uint32_t (*WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC)(void);
typedef WINTUN_BOOL (*WINTUN_DELETE_DRIVER_FUNC)(void);
typedef void (*WINTUN_SET_LOGGER_FUNC)(WINTUN_LOGGER_CALLBACK new_logger);
typedef WINTUN_SESSION_HANDLE (*WINTUN_START_SESSION_FUNC)(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity);
typedef void (*WINTUN_END_SESSION_FUNC)(WINTUN_SESSION_HANDLE session);
typedef WINTUN_HANDLE (*WINTUN_GET_READ_WAIT_EVENT_FUNC)(WINTUN_SESSION_HANDLE session);
typedef uint8_t* (*WINTUN_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t* packet_size);
typedef void (*WINTUN_RELEASE_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
typedef uint8_t* (*WINTUN_ALLOCATE_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t packet_size);
typedef void (*WINTUN_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);

/* Extensions of this implementation (not part of the fourteen). */
/* Sent packets may wait in the session until this call (or until enough are
 * queued to go together): it hands every queued packet to the system, in the
 * order sent. */
typedef void (*QF_ADAPTER_FLUSH_SENDS_FUNC)(WINTUN_SESSION_HANDLE session);
/* Creates an adapter like WintunCreateAdapter in offload mode: every packet
 * received or sent is a frame that starts with a QF_ADAPTER_VNET_HDR_LEN-byte
 * virtio-net header, the system hands over TCP super-frames (segmentation and
 * checksum offload for IPv4 and IPv6) and takes them. Frames are at most
 * QF_ADAPTER_MAX_FRAME_SIZE bytes. NULL with the reason when the system
 * refuses any part of the mode; nothing is then left behind, and the caller
 * may create a plain adapter instead. */
typedef WINTUN_ADAPTER_HANDLE (*QF_ADAPTER_CREATE_OFFLOAD_FUNC)(const char* name, const char* tunnel_type,
                                                                const WINTUN_GUID* requested_guid);
/* Non-zero when the session moves packets through batched rings rather than
 * one system call per packet. */
typedef int (*QF_ADAPTER_TEST_BATCHED_FUNC)(WINTUN_SESSION_HANDLE session);
/* While `full` is non-zero, allocating a send packet fails as a full ring. */
typedef void (*QF_ADAPTER_TEST_SET_SEND_FULL_FUNC)(WINTUN_SESSION_HANDLE session, int full);
/* The next receive returns a copy of these bytes (length 0 allowed) instead
 * of reading the device. */
typedef void (*QF_ADAPTER_TEST_QUEUE_RECEIVE_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
