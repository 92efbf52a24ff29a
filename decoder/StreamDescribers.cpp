/*
 * Keeps one entry per stream index, either adopted from the decoder or built from the stream's
 * parameters at the first question about it. Context, Parser and Decoder all go through Entry, and
 * the latter two add their part on demand, each trying once. Adoption belongs before the first
 * question, since it replaces the entry and whatever that entry owned.
 */
#include "StreamDescribers.h"

namespace orvane {

void TStreamDescribers::Adopt(int si, AVCodecContext* ctx, AVCodecParserContext* parser)
{
    if (!ctx)
        return;
    // The fresh entry drops any context or parser made here earlier. The adopted pointers go into
    // the non-owning fields, so the decoder must keep them alive.
    TEntry& e = FEntries[si];
    e = TEntry{};
    e.ctx = ctx;
    e.parser = parser;
    e.adopted = true;
    e.parserTried = true;  // the walk made the chosen stream's parser, or its codec has none
}

bool TStreamDescribers::Adopted(int si) const
{
    const auto it = FEntries.find(si);
    return it != FEntries.end() && it->second.adopted;
}

TStreamDescribers::TEntry* TStreamDescribers::Entry(int si)
{
    if (!FFormat || si < 0 || si >= static_cast<int>(FFormat->nb_streams))
        return nullptr;
    // A failed entry stays in the map with a null context, so the attempt is not repeated. Map
    // entries do not move, so the returned pointer survives later insertions.
    auto [it, made] = FEntries.try_emplace(si);
    TEntry& e = it->second;
    if (made) {
        const AVStream* st = FFormat->streams[si];
        AVCodecContextPtr ctx(avcodec_alloc_context3(nullptr));
        if (ctx && avcodec_parameters_to_context(ctx.get(), st->codecpar) >= 0) {
            // The codec parameters carry no packet time base, and Factor(si) depends on it.
            ctx->pkt_timebase = st->time_base;
            e.own = std::move(ctx);
            e.ctx = e.own.get();
        }
    }
    return e.ctx ? &e : nullptr;
}

AVCodecContext* TStreamDescribers::Context(int si)
{
    TEntry* e = Entry(si);
    return e ? e->ctx : nullptr;
}

AVCodecParserContext* TStreamDescribers::Parser(int si)
{
    TEntry* e = Entry(si);
    if (!e)
        return nullptr;
    if (!e->parserTried) {
        // Set before the attempt, so a codec without a parser is looked up once.
        e->parserTried = true;
        e->ownParser.reset(av_parser_init(e->ctx->codec_id));
        e->parser = e->ownParser.get();
    }
    return e->parser;
}

AVCodecContext* TStreamDescribers::Decoder(int si)
{
    TEntry* e = Entry(si);
    if (!e || (e->ctx->codec_type != AVMEDIA_TYPE_SUBTITLE && e->ctx->codec_type != AVMEDIA_TYPE_AUDIO))
        return nullptr;
    // An adopted context is never opened here; it is returned only if it is already open.
    if (!e->adopted && !e->openTried) {
        e->openTried = true;
        const AVCodec* codec = avcodec_find_decoder(e->ctx->codec_id);
        if (codec && avcodec_open2(e->ctx, codec, nullptr) < 0) {
            // A context that failed to open is not used: one from the parameters describes
            // the stream instead.
            e->own.reset(avcodec_alloc_context3(nullptr));
            // The old context is gone by now, so the pointer is cleared in case its replacement
            // cannot be filled. Pointers taken from Context before this are dead too.
            e->ctx = nullptr;
            if (e->own && avcodec_parameters_to_context(e->own.get(), FFormat->streams[si]->codecpar) >= 0) {
                e->own->pkt_timebase = FFormat->streams[si]->time_base;
                e->ctx = e->own.get();
            }
        }
    }
    return e->ctx && avcodec_is_open(e->ctx) ? e->ctx : nullptr;
}

double TStreamDescribers::Factor(AVRational timeBase, double keep)
{
    // A base of 1/90000 gives about 0.0000111 seconds; 0/1 gives `keep`.
    return timeBase.num > 0 && timeBase.den > 0 ? av_q2d(timeBase) : keep;
}

double TStreamDescribers::Factor(int si, double keep)
{
    const AVCodecContext* ctx = Context(si);
    return ctx ? Factor(ctx->pkt_timebase, keep) : keep;
}

bool TStreamDescribers::Parse(AVCodecParserContext* parser, AVCodecContext* ctx, const AVPacket* pkt)
{
    if (!parser || !ctx)
        return false;
    // Tells the parser that packets hold whole frames, so it does not wait for the next packet to
    // find a frame's end.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    const uint8_t* data = pkt->data;
    int left = pkt->size;
    while (data && left > 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, ctx, &out, &outSize, data, left, pkt->pts, pkt->dts, pkt->pos);
        if (used < 0)
            return false;
        if (outSize > 0)
            return true;
        if (used == 0)
            return false;  // a parser that takes nothing would be fed the same bytes for ever
        data += used;
        left -= used;
    }
    return false;
}

}  // namespace orvane
