#pragma once
// What a table walk describes each stream's packets by. The streams the decoder chose are
// described by its own opened contexts (and the walk's parser of the chosen video); every
// other stream by a context of the walk's own made from that stream's parameters, with a
// parser of its own and, for an audio or subtitle stream, a decoder of its own. So a second
// video, audio or subtitle stream never carries the size, rate or text of the chosen one.

#include "AVPtr.h"

#include <map>

namespace orvane {

class TStreamDescribers {
public:
    explicit TStreamDescribers(AVFormatContext* fc) : FFormat(fc) {}
    TStreamDescribers(const TStreamDescribers&) = delete;
    TStreamDescribers& operator=(const TStreamDescribers&) = delete;

    // Stream si is described by the decoder's own context (and, when given, parser).
    void Adopt(int si, AVCodecContext* ctx, AVCodecParserContext* parser = nullptr);
    // The context that describes stream si; null for an index outside the file or when no
    // context can be made.
    AVCodecContext* Context(int si);
    // The parser of stream si's codec; null when the codec has none.
    AVCodecParserContext* Parser(int si);
    // The opened decoder of audio or subtitle stream si (opened on first need for a stream
    // that is not the decoder's own); null when it cannot be opened.
    AVCodecContext* Decoder(int si);
    // Seconds per tick of stream si's packets (its context's packet time base), or `keep`
    // when that is unusable.
    double Factor(int si, double keep);
    // Seconds per tick of a time base, or `keep` when the base is unusable.
    static double Factor(AVRational timeBase, double keep);
    // Whether si is one of the decoder's own streams.
    bool Adopted(int si) const;

    // Feeds a packet's bytes to a parser until it gives a picture: true then, false when the
    // bytes ran out first or the parser stopped taking them.
    static bool Parse(AVCodecParserContext* parser, AVCodecContext* ctx, const AVPacket* pkt);

private:
    struct TEntry {
        AVCodecContext* ctx = nullptr;
        AVCodecContextPtr own;
        AVCodecParserContext* parser = nullptr;
        ParserPtr ownParser;
        bool adopted = false;
        bool parserTried = false;
        bool openTried = false;
    };
    TEntry* Entry(int si);

    AVFormatContext* FFormat;
    std::map<int, TEntry> FEntries;
};

}  // namespace orvane
