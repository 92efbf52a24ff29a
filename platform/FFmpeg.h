#pragma once
// One transcoding task: an input file with its options, one output with its options,
// and the run that demuxes, decodes and writes. The video side hands every decoded
// picture of the selected stream to OnInputFrameHook, runs it through the output's
// filter graph (-vf) when there is one or the output hook wants the pictures, and hands
// every filtered picture that reaches the output to OnOutputFrameHook; the audio side
// resamples to the output's rate, channels and 16-bit samples and writes a WAV file (or
// nothing for the null format).

#include "AVPtr.h"
#include "FFEncoderTypes.h"
#include "FFOptionParser.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace orvane {

class TFFmpeg {
public:
    TFFmpeg() = default;
    ~TFFmpeg();
    TFFmpeg(const TFFmpeg&) = delete;
    TFFmpeg& operator=(const TFFmpeg&) = delete;

    // Parses the options and opens and probes the input. False with `error` set.
    bool OpenInput(const std::string& fileName, const TInputOptions& options, std::string& error);
    // Parses the options and decides which streams the task converts. False with `error` set.
    bool SetOutput(const std::string& fileName, const TOutputOptions& options, std::string& error);
    bool HasOutput() const { return m_hasOutput; }

    // Runs the task to the end of the input, or until `stop` becomes true. A failure that
    // ends the task, and an exception of the frame hook, leave as exceptions.
    void Run(const std::atomic<bool>& stop);

    const TInputOptions& InputOptions() const { return m_inputOptions; }
    const TOutputOptions& OutputOptions() const { return m_outputOptions; }
    // Stream indexes the task converts, -1 for none.
    int VideoStreamIndex() const { return m_videoIndex; }
    int AudioStreamIndex() const { return m_audioIndex; }

    TFFFrameHookEvent OnInputFrameHook;
    TFFFrameHookEvent OnOutputFrameHook;

private:
    bool openInputContext(std::string& error);
    // Lets the decoders of a finished run go on a thread of their own (see Run).
    void closeLater(std::function<void()> close);
    void waitClosed();

    TInputOptions m_inputOptions;
    TOutputOptions m_outputOptions;
    TParsedInputOptions m_in;
    TParsedOutputOptions m_out;
    TOutputFormat m_format = TOutputFormat::Null;
    AVFormatContextPtr m_input;
    bool m_inputUsed = false;
    bool m_hasOutput = false;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    std::thread m_closing;  // the last run's decoders being let go
};

}  // namespace orvane
