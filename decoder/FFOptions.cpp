/*
 * Offers an option name to FFmpeg's own option tables, found through class descriptors, and stores
 * the text in the dictionary of the layer that knows it. The codec and format tables are both
 * asked and may both take a name; the scaler is asked only if neither did, and the resampler last.
 * Codec entries keep their stream suffix until filter_codec_opts narrows them to one stream.
 * init_opts empties all four dictionaries and seeds the scaler's, which FetchSwsFlags later turns
 * into a number.
 */
#include "FFOptions.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <stdexcept>

namespace orvane {

namespace {

// The address of the class pointer stands in for an object, which the fake-object search permits,
// so no context has to be allocated. Searching children also finds the private options of
// individual codecs and formats.
const AVOption* FindOption(const AVClass* cls, const char* name)
{
    return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
}

// Flag options given as "+x" or "-x" add to what is already there.
int DictFlags(const AVOption* o, const std::string& arg)
{
    // Appending joins the texts: an entry holding "+x" that is given "+y" becomes "+x+y". Without
    // a leading sign the new value replaces the old one.
    return (o && o->type == AV_OPT_TYPE_FLAGS && !arg.empty() && (arg[0] == '-' || arg[0] == '+')) ? AV_DICT_APPEND
                                                                                                    : 0;
}

}  // namespace

void TFFOptions::init_opts()
{
    // Emptying the scaler dictionary first matters: a leftover "sws_flags" would outrank the
    // bicubic entry in FetchSwsFlags.
    m_format_opts.reset();
    m_codec_opts.reset();
    m_sws_dict.reset();
    m_swr_opts.reset();
    // Pictures are scaled bicubic unless the options say otherwise; this entry also marks
    // the holder as initialised.
    av_dict_set(m_sws_dict.slot(), "flags", "bicubic", 0);
}

int TFFOptions::opt_default(const std::string& opt, const std::string& arg)
{
    if (opt.empty())
        return AVERROR_OPTION_NOT_FOUND;
    // "b:v" is looked up as "b", but it is stored below under its full name because
    // filter_codec_opts needs the suffix to choose streams.
    const std::string stripped = opt.substr(0, opt.find(':'));
    bool consumed = false;

    const AVOption* o = FindOption(avcodec_get_class(), stripped.c_str());
    // Older prefixed names are tried only when the plain lookup fails: "vb" is then looked up as
    // "b" and still stored as "vb".
    if (!o && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
        o = FindOption(avcodec_get_class(), opt.c_str() + 1);
    if (o) {
        av_dict_set(m_codec_opts.slot(), opt.c_str(), arg.c_str(), DictFlags(o, arg));
        consumed = true;
    }
    // This is no else branch, so a name known to both layers lands in both dictionaries.
    if ((o = FindOption(avformat_get_class(), opt.c_str()))) {
        av_dict_set(m_format_opts.slot(), opt.c_str(), arg.c_str(), DictFlags(o, arg));
        consumed = true;
    }
    // A name the codec layer knows never gets here; "flags", for one, goes to the codec
    // dictionary.
    if (!consumed && (o = FindOption(sws_get_class(), opt.c_str()))) {
        // Try the value on a scratch scaler so a bad one is refused now, not at first use.
        SwsContextPtr sws(sws_alloc_context());
        if (!sws)
            return AVERROR(ENOMEM);
        const int ret = av_opt_set(sws.get(), opt.c_str(), arg.c_str(), 0);
        if (ret < 0)
            return ret;
        // These are real scaler options and pass the trial above, so they have to be refused by
        // name before anything is stored.
        if (opt == "srcw" || opt == "srch" || opt == "dstw" || opt == "dsth" || opt == "src_format" ||
            opt == "dst_format")
            return AVERROR(EINVAL);  // sizes and formats belong to each conversion
        av_dict_set(m_sws_dict.slot(), opt.c_str(), arg.c_str(), DictFlags(o, arg));
        consumed = true;
    }
    if (!consumed && (o = FindOption(swr_get_class(), opt.c_str()))) {
        SwrContext* swr = swr_alloc();
        if (!swr)
            return AVERROR(ENOMEM);
        const int ret = av_opt_set(swr, opt.c_str(), arg.c_str(), 0);
        // Freed before the result is examined, so a refused value does not leak the trial
        // resampler.
        swr_free(&swr);
        if (ret < 0)
            return ret;
        av_dict_set(m_swr_opts.slot(), opt.c_str(), arg.c_str(), DictFlags(o, arg));
        consumed = true;
    }
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

AVDictionaryPtr TFFOptions::filter_codec_opts(AVDictionary* opts, AVCodecID codecId, AVFormatContext* s, AVStream* st,
                                              const AVCodec* codec) const
{
    AVDictionaryPtr ret;
    // A context with an output format is writing, so encoder options apply; otherwise decoder
    // options do. The media flag added below narrows the lookups further.
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const AVClass* cc = avcodec_get_class();
    if (!codec)
        codec = s->oformat ? avcodec_find_encoder(codecId) : avcodec_find_decoder(codecId);
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }
    const AVDictionaryEntry* t = nullptr;
    // An empty key with suffixes ignored matches every entry, and passing the previous entry moves
    // the walk on.
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = t->key;
        const auto colon = key.find(':');
        if (colon != std::string::npos) {
            // A positive result means this stream, 0 another stream and a negative one a malformed
            // specifier. For "b:v" the text tested is "v", so an audio stream skips the entry.
            const int match = avformat_match_stream_specifier(s, st, key.c_str() + colon + 1);
            if (match < 0)
                throw std::invalid_argument("invalid stream specifier");
            if (match == 0)
                continue;
            key.resize(colon);
        }
        const AVClass* priv = codec ? codec->priv_class : nullptr;
        // When no codec is found nothing can be checked, so the entry is kept under its name.
        // Otherwise an unknown key may still match by prefix: on a video stream "vb" is stored as
        // "b". Entries that end up with the same key overwrite each other, the later one winning.
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (priv && av_opt_find(&priv, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            av_dict_set(ret.slot(), key.c_str(), t->value, 0);
        else if (key[0] == prefix && av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            av_dict_set(ret.slot(), key.c_str() + 1, t->value, 0);
    }
    return ret;
}

// Result i belongs to stream i. The null codec makes the filter look one up from the stream's
// codec id.
std::vector<AVDictionaryPtr> TFFOptions::setup_find_stream_info_opts(AVFormatContext* s) const
{
    std::vector<AVDictionaryPtr> result;
    result.reserve(s->nb_streams);
    for (unsigned i = 0; i < s->nb_streams; ++i)
        result.push_back(filter_codec_opts(m_codec_opts.get(), s->streams[i]->codecpar->codec_id, s, s->streams[i],
                                           nullptr));
    return result;
}

// Lets a scratch scaler parse the stored text, so names and sums of names need no table here:
// "bicubic" gives 4. That is also the result straight after init_opts, while an absent entry or a
// refused text gives -1.
int64_t TFFOptions::FetchSwsFlags() const
{
    const AVDictionaryEntry* e = av_dict_get(m_sws_dict.get(), "sws_flags", nullptr, 0);
    if (!e)
        e = av_dict_get(m_sws_dict.get(), "flags", nullptr, 0);
    if (!e)
        return -1;
    SwsContextPtr sws(sws_alloc_context());
    if (!sws || av_opt_set(sws.get(), "sws_flags", e->value, 0) < 0)
        return -1;
    int64_t flags = -1;
    if (av_opt_get_int(sws.get(), "sws_flags", 0, &flags) < 0)
        return -1;
    return flags;
}

}  // namespace orvane
