#include "PictureWriter.h"

#include "IndexerRun.h"
#include "PngEncoder.h"
#include "YUVHandler.h"

#include <QImage>

#include <algorithm>

namespace orvane {

TPictureWriter::TPictureWriter(TErrorEvent onError, size_t capacity)
    : m_onError(std::move(onError)),
      m_capacity(std::max<size_t>(capacity, 1)),
      m_threads(UsableCpus()),
      m_yuv(std::make_unique<TYUVHandler>(-1))
{
    m_thread = std::thread([this] { run(); });
}

TPictureWriter::~TPictureWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void TPictureWriter::Post(std::vector<uint8_t> picture, int64_t size, int width, int height, int pixFmt,
                          std::string path)
{
    Job job;
    job.picture = std::move(picture);
    job.size = size;
    job.width = width;
    job.height = height;
    job.pixFmt = pixFmt;
    job.path = std::move(path);
    enqueue(std::move(job));
}

void TPictureWriter::Post(AVFramePtr frame, std::string path)
{
    Job job;
    if (frame) {
        job.width = frame->width;
        job.height = frame->height;
        job.pixFmt = frame->format;
    }
    job.frame = std::move(frame);
    job.path = std::move(path);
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
    m_cv.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void TPictureWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Queued pictures are written even when the writer is asked to stop.
        m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        m_cv.notify_all();  // room for a poster that waits

        write(job);
        job = Job{};  // its memory goes before the next picture's comes

        lock.lock();
        m_busy = false;
        m_cv.notify_all();
    }
}

void TPictureWriter::write(Job& job)
{
    std::string error;
    bool ok = false;
    try {
        if (job.frame) {
            // Packed exactly as a copied picture is, so that both give the same pixels.
            int64_t written = 0;
            ok = m_yuv->Frame2YUV2(job.frame.get(), job.picture, written);
            job.frame.reset();  // the decoder may have its buffer back
            QImage bmp;
            if (ok)
                ok = m_yuv->ReadYUV(job.picture.data(), written, job.width, job.height, job.pixFmt, bmp);
            std::vector<uint8_t>().swap(job.picture);
            if (ok)
                ok = WritePictureImage(bmp, job.path, &error, m_threads);
            else
                error = "cannot convert the picture (" + std::to_string(job.width) + "x" +
                        std::to_string(job.height) + ", pixel format " + std::to_string(job.pixFmt) + ")";
        } else {
            const int64_t size = std::min<int64_t>(job.size, static_cast<int64_t>(job.picture.size()));
            ok = WritePictureStream(*m_yuv, job.picture.data(), size, job.width, job.height, job.pixFmt, job.path,
                                    &error, m_threads);
        }
    } catch (const std::exception& e) {
        ok = false;
        error = e.what();
    }
    if (!ok && m_onError) {
        try {
            m_onError(job.path, error);
        } catch (...) {
            // A failing report must not end the writer's thread, and with it the program.
        }
    }
}

}  // namespace orvane
