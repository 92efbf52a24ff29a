/*
 * Hands picture jobs from posting threads to one writer thread through a bounded queue. The
 * posting calls each fill the job fields their kind needs and pass it to enqueue, which blocks
 * while the queue is full; run takes jobs from the front and picks the writing call by which field
 * is set. One mutex guards the queue and both flags, and one condition variable serves posters,
 * writer and Wait alike, so each change wakes all of them.
 */
#include "PictureWriter.h"

#include "IndexerRun.h"
#include "PngEncoder.h"
#include "StreamPath.h"
#include "YUVHandler.h"

#include <algorithm>

namespace orvane {

TPictureWriter::TPictureWriter(TErrorEvent onError, size_t capacity)
    : m_onError(std::move(onError)),
      m_capacity(std::max<size_t>(capacity, 1)),
      m_threads(UsableCpus())
{
    m_thread = std::thread([this] { run(); });
}

TPictureWriter::~TPictureWriter()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void TPictureWriter::Post(std::vector<uint8_t> picture, int64_t size, int width, int height, int pixFmt,
                          std::string path, TExistingStream existing)
{
    Job job;
    job.picture = std::move(picture);
    job.size = size;
    job.width = width;
    job.height = height;
    job.pixFmt = pixFmt;
    job.path = std::move(path);
    job.existing = existing;
    enqueue(std::move(job));
}

void TPictureWriter::Post(QImage bitmap, std::string path, TExistingStream existing)
{
    Job job;
    job.bitmap = std::move(bitmap);
    job.path = std::move(path);
    job.existing = existing;
    enqueue(std::move(job));
}

void TPictureWriter::PostPacked(std::string packed, std::string path, TExistingStream existing)
{
    Job job;
    job.packed = std::move(packed);
    job.path = std::move(path);
    job.existing = existing;
    enqueue(std::move(job));
}

void TPictureWriter::enqueue(Job job)
{
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_jobs.size() < m_capacity; });
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_all();
}

void TPictureWriter::Wait()
{
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: the job being written has already left it, and m_busy stands
    // for that one.
    m_cv.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void TPictureWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Queued pictures are written even when the writer is asked to stop.
        m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        // Waking with no jobs means m_stop is set.
        if (m_jobs.empty())
            return;
        // Taking the job out frees its place before it is written, so with a capacity of 2 up to
        // three pictures can be held at once.
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        m_cv.notify_all();  // room for a poster that waits

        std::string error;
        // Never more than the buffer holds: a stated 3000 bytes with 2000 present gives 2000.
        const int64_t size = std::min<int64_t>(job.size, static_cast<int64_t>(job.picture.size()));
        bool written = false;
        try {
            if (!job.packed.empty()) {
                written = WriteStream(job.path, job.packed, &error, job.existing);
            } else if (!job.bitmap.isNull()) {
                written = WritePictureImage(job.bitmap, job.path, &error, m_threads, job.existing);
            } else {
                if (!m_yuv)
                    m_yuv = std::make_unique<TYUVHandler>(-1);
                written = WritePictureStream(*m_yuv, job.picture.data(), size, job.width, job.height, job.pixFmt,
                                             job.path, &error, m_threads, job.existing);
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        // What the conversion set up for this picture (planes, bitmap rows, scaler) is
        // let go: the next picture may be a long way off, and the memory is the
        // decoder's meanwhile.
        m_yuv.reset();
        const std::string path = std::move(job.path);
        // Frees the picture's memory before the error event runs; the path was moved out first
        // because the event needs it.
        job = Job{};
        if (!written && m_onError) {
            try {
                m_onError(path, error);
            } catch (...) {
                // A failing report must not end the writer's thread, and with it the program.
            }
        }

        lock.lock();
        // Cleared after the error event, so Wait returns once failures are reported too; calling
        // Wait from that event would never return.
        m_busy = false;
        m_cv.notify_all();
    }
}

}  // namespace orvane
