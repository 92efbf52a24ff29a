#pragma once
// Writes picture streams (zlib-packed PNG of a raw picture) on a thread of its own, one
// after another in the order posted, so that converting and packing a picture never
// holds up the decoding that goes on meanwhile.

#include "StreamPath.h"

#include <QImage>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class TYUVHandler;

class TPictureWriter {
public:
    // Called on the writer's thread for a picture that could not be written.
    using TErrorEvent = std::function<void(const std::string& path, const std::string& error)>;

    // At most `capacity` pictures wait at a time: a writer that falls behind holds the
    // poster back instead of gathering a copy of every picture posted meanwhile.
    explicit TPictureWriter(TErrorEvent onError = {}, size_t capacity = 2);
    // Writes what is still queued, then ends the thread.
    ~TPictureWriter();
    TPictureWriter(const TPictureWriter&) = delete;
    TPictureWriter& operator=(const TPictureWriter&) = delete;

    // Queues one raw picture (packed at alignment 1, `picture` holds at least its bytes)
    // for the stream at `path`, which it replaces (with TExistingStream::Keep: which it
    // is written to only when no stream is there by then). Waits while the queue is
    // full; never to be called from the error event.
    void Post(std::vector<uint8_t> picture, int64_t size, int width, int height, int pixFmt, std::string path,
              TExistingStream existing = TExistingStream::Replace);
    // Queues a picture already converted (by the poster's own YUV handler).
    void Post(QImage bitmap, std::string path, TExistingStream existing = TExistingStream::Replace);
    // Queues a picture stream's whole content, encoded and packed already: only written here.
    void PostPacked(std::string packed, std::string path, TExistingStream existing = TExistingStream::Replace);
    // Returns when every picture posted so far has been written (or has failed).
    void Wait();

private:
    struct Job {
        QImage bitmap;  // when set, the picture is converted already
        std::string packed;  // when set, the stream's content is made already
        std::vector<uint8_t> picture;
        int64_t size = 0;
        int width = 0, height = 0, pixFmt = -1;
        std::string path;
        TExistingStream existing = TExistingStream::Replace;
    };
    void run();
    void enqueue(Job job);

    TErrorEvent m_onError;
    size_t m_capacity;
    unsigned m_threads;  // for encoding and packing one picture
    std::unique_ptr<TYUVHandler> m_yuv;  // the writer's thread's, made for each raw picture
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace orvane
