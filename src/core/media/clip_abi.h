#pragma once

/* The functions of the clip decoding module, loaded on the first clip so
   that the video libraries cost nothing to a program that never sees one.
   Plain C so that the module and the program need not share a compiler. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BW_CLIP_ABI_VERSION 2
#define BW_CLIP_DECODE_SYMBOL "bw_clip_decode"
#define BW_CLIP_TAGS_SYMBOL "bw_clip_tags"

enum bw_clip_status {
    BW_CLIP_OK = 0,
    BW_CLIP_CANNOT_OPEN = 1, /* no container or no video stream the back end accepts */
    BW_CLIP_NO_FRAMES = 2,   /* opened, but not one frame could be decoded */
    BW_CLIP_FAILED = 3,      /* the back end threw */
    BW_CLIP_REFUSED = 4      /* on_size refused the frame size; nothing was decoded */
};

/* Receives each sampled frame in time order: 8-bit B,G,R rows, already reduced.
   Returning 0 stops the decoding. */
typedef int (*bw_clip_frame_fn)(void *ctx, double time, int width, int height, size_t stride,
                                const unsigned char *bgr);
/* Called once with the full frame size, before the first frame is decoded.
   Returning 0 refuses the clip (BW_CLIP_REFUSED). */
typedef int (*bw_clip_size_fn)(void *ctx, int width, int height);

struct bw_clip_request {
    int abi;               /* BW_CLIP_ABI_VERSION */
    double interval;       /* seconds between samples */
    int max_frames;        /* samples at most, first and last included */
    int max_side;          /* longer side of delivered frames; <= 0 full size */
    const double *times;   /* when not null: exactly these times (seconds), ascending */
    int n_times;
    long long max_pixels;  /* frames above this are never decoded, not even to probe the clip */
    void *ctx;
    bw_clip_frame_fn on_frame;
    bw_clip_size_fn on_size;
};

struct bw_clip_info {
    int status;            /* bw_clip_status */
    double duration;       /* seconds; 0 when unknown */
    int width;             /* full frame size */
    int height;
    int truncated;         /* reading failed before the planned end */
    char detail[256];      /* the back end's words on a failure, UTF-8 */
};

typedef int (*bw_clip_decode_fn)(const char *path, const struct bw_clip_request *request,
                                 struct bw_clip_info *info);

/* What the container's headers say, read without decoding a frame. Texts are
   UTF-8 as the file holds them, empty when absent. */
struct bw_clip_tags {
    int abi;               /* BW_CLIP_ABI_VERSION, set by the caller */
    int status;            /* BW_CLIP_OK or BW_CLIP_CANNOT_OPEN */
    int width;             /* the video stream's size as the header states it; 0 unknown */
    int height;
    double duration;       /* seconds; 0 when unknown */
    char time_key[48];     /* the tag the capture time came from ("creation_time") */
    char time[64];
    char make[128];
    char model[128];
};

typedef int (*bw_clip_tags_fn)(const char *path, struct bw_clip_tags *tags);

#ifdef __cplusplus
}
#endif
