/*
 * Describes the packet table as a plain record and as a constexpr array that ties each column name
 * to a storage kind and to the record member holding its value. Code that creates or writes the
 * table walks the array, so an entry's index is also the column's position in the data set. The
 * kind picks the SQL type when the table is opened, while the member's C++ type picks the setter
 * when a row is written. A new column needs a member, an array entry and the same name at the same
 * place in the name array, with both sizes raised.
 */
#pragma once
// One row of a source's packet table "[stream]". The decoder's packet walks fill one
// object per packet and hand it to a callback that stores it; the overlay reads rows
// of the same table by the column names below. The object itself stores nothing, and
// a field that a walk does not set keeps the previous row's value.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orvane {

// A member declared here reaches the table only through its entry in SQLiteTableFields; that
// array, not the order of declaration, decides its position. Numbers start at zero and texts
// empty, which is what a column holds in the first row if nothing has set it. Someone reusing the
// object for the next packet must assign a member again to blank it.
class TSQLiteTable {
public:
    int64_t pkt_id = 0;
    std::string media_type;
    int64_t media_type_index = 0;
    // The 32-bit members are written with SetInt32 and the 64-bit ones with SetInt64, though both
    // end up in INTEGER columns. Widening a member changes the setter by itself, because it
    // follows the member's type, but the kind in its array entry has to be changed by hand.
    int32_t stream_index = 0;
    int32_t key_frame = 0;
    int64_t pkt_pts = 0;
    double pkt_pts_time = 0.0;
    int64_t pkt_dts = 0;
    double pkt_dts_time = 0.0;
    int64_t best_effort_timestamp = 0;
    double best_effort_timestamp_time = 0.0;
    int64_t pkt_duration = 0;
    double pkt_duration_time = 0.0;
    int64_t pkt_pos = 0;
    int64_t pkt_size = 0;
    std::string sample_fmt;
    int64_t sample_rate = 0;
    int64_t nb_samples = 0;
    int32_t channels = 0;
    std::string channel_layout;
    int32_t width = 0;
    int32_t height = 0;
    std::string pix_fmt;
    std::string sample_aspect_ratio;
    std::string pict_type;
    int64_t coded_picture_number = 0;
    int64_t display_picture_number = 0;
    int32_t interlaced_frame = 0;
    int32_t top_field_first = 0;
    int32_t repeat_pict = 0;
    std::string color_range;
    std::string chroma_location;
    int32_t pkt_flag = 0;
    int32_t no_pic = 0;
    std::string pkt_text;
    std::string timecode;
    int64_t audio_start = 0;
    int64_t audio_end = 0;
    int64_t back_color = 0;
    int64_t font_color = 0;
    std::string hash;
    std::string notes;
    std::string ref_frames;
    double actual_pkt_pts_time = 0.0;
    int64_t actual_pkt_pts_seek = 0;
    double actual_pkt_pts_time_end = 0.0;
    double actual_pkt_duration_time = 0.0;
    double actual_fps = 0.0;
    std::string quick_hash;
    std::string stream_name;

    // Called before a row is filled and after it was handed on; neither clears nor
    // stores anything.
    void Append() {}
    // Writing to a data set is the work of PostFrameRow, which calls the data set's own Append and
    // Post instead of these two.
    void Post() {}
};

// OpenPacketTable turns skText into TEXT, skDouble into REAL and both integer kinds into INTEGER,
// so skInt32 and skInt64 give the same column type. The enum is unscoped, so these names are
// visible throughout the namespace.
enum TSQLiteFieldKind { skInt64, skInt32, skDouble, skText };

// A column of the packet table: its name, its kind and the field that carries it.
struct TSQLiteField {
    using Member = std::variant<int64_t TSQLiteTable::*, int32_t TSQLiteTable::*, double TSQLiteTable::*,
                                std::string TSQLiteTable::*>;
    // Points at a string literal, which lives as long as the program; a view of a temporary string
    // would dangle here.
    std::string_view name;
    // Must agree with the alternative held in member, and the compiler does not check it. An
    // skText entry with a double member would create a TEXT column and still write it through
    // SetFloat.
    TSQLiteFieldKind kind;
    // A pointer to member holds no value of its own: row.*member reads that column from whichever
    // row is given, so one array serves all row objects. A member of a type outside the four
    // alternatives needs a new alternative and a setter branch in PostFrameRow.
    Member member;
};

// Every column, in the table's order (pkt_id first, stream_name last).
inline constexpr std::array<TSQLiteField, 50> SQLiteTableFields = {{
    TSQLiteField{"pkt_id", skInt64, &TSQLiteTable::pkt_id},
    TSQLiteField{"media_type", skText, &TSQLiteTable::media_type},
    TSQLiteField{"media_type_index", skInt64, &TSQLiteTable::media_type_index},
    TSQLiteField{"stream_index", skInt32, &TSQLiteTable::stream_index},
    TSQLiteField{"key_frame", skInt32, &TSQLiteTable::key_frame},
    TSQLiteField{"pkt_pts", skInt64, &TSQLiteTable::pkt_pts},
    TSQLiteField{"pkt_pts_time", skDouble, &TSQLiteTable::pkt_pts_time},
    TSQLiteField{"pkt_dts", skInt64, &TSQLiteTable::pkt_dts},
    TSQLiteField{"pkt_dts_time", skDouble, &TSQLiteTable::pkt_dts_time},
    TSQLiteField{"best_effort_timestamp", skInt64, &TSQLiteTable::best_effort_timestamp},
    TSQLiteField{"best_effort_timestamp_time", skDouble, &TSQLiteTable::best_effort_timestamp_time},
    TSQLiteField{"pkt_duration", skInt64, &TSQLiteTable::pkt_duration},
    TSQLiteField{"pkt_duration_time", skDouble, &TSQLiteTable::pkt_duration_time},
    TSQLiteField{"pkt_pos", skInt64, &TSQLiteTable::pkt_pos},
    TSQLiteField{"pkt_size", skInt64, &TSQLiteTable::pkt_size},
    TSQLiteField{"sample_fmt", skText, &TSQLiteTable::sample_fmt},
    TSQLiteField{"sample_rate", skInt64, &TSQLiteTable::sample_rate},
    TSQLiteField{"nb_samples", skInt64, &TSQLiteTable::nb_samples},
    TSQLiteField{"channels", skInt32, &TSQLiteTable::channels},
    TSQLiteField{"channel_layout", skText, &TSQLiteTable::channel_layout},
    TSQLiteField{"width", skInt32, &TSQLiteTable::width},
    TSQLiteField{"height", skInt32, &TSQLiteTable::height},
    TSQLiteField{"pix_fmt", skText, &TSQLiteTable::pix_fmt},
    TSQLiteField{"sample_aspect_ratio", skText, &TSQLiteTable::sample_aspect_ratio},
    TSQLiteField{"pict_type", skText, &TSQLiteTable::pict_type},
    TSQLiteField{"coded_picture_number", skInt64, &TSQLiteTable::coded_picture_number},
    TSQLiteField{"display_picture_number", skInt64, &TSQLiteTable::display_picture_number},
    TSQLiteField{"interlaced_frame", skInt32, &TSQLiteTable::interlaced_frame},
    TSQLiteField{"top_field_first", skInt32, &TSQLiteTable::top_field_first},
    TSQLiteField{"repeat_pict", skInt32, &TSQLiteTable::repeat_pict},
    TSQLiteField{"color_range", skText, &TSQLiteTable::color_range},
    TSQLiteField{"chroma_location", skText, &TSQLiteTable::chroma_location},
    TSQLiteField{"pkt_flag", skInt32, &TSQLiteTable::pkt_flag},
    TSQLiteField{"no_pic", skInt32, &TSQLiteTable::no_pic},
    TSQLiteField{"pkt_text", skText, &TSQLiteTable::pkt_text},
    TSQLiteField{"timecode", skText, &TSQLiteTable::timecode},
    TSQLiteField{"audio_start", skInt64, &TSQLiteTable::audio_start},
    TSQLiteField{"audio_end", skInt64, &TSQLiteTable::audio_end},
    TSQLiteField{"back_color", skInt64, &TSQLiteTable::back_color},
    TSQLiteField{"font_color", skInt64, &TSQLiteTable::font_color},
    TSQLiteField{"hash", skText, &TSQLiteTable::hash},
    TSQLiteField{"notes", skText, &TSQLiteTable::notes},
    TSQLiteField{"ref_frames", skText, &TSQLiteTable::ref_frames},
    TSQLiteField{"actual_pkt_pts_time", skDouble, &TSQLiteTable::actual_pkt_pts_time},
    TSQLiteField{"actual_pkt_pts_seek", skInt64, &TSQLiteTable::actual_pkt_pts_seek},
    TSQLiteField{"actual_pkt_pts_time_end", skDouble, &TSQLiteTable::actual_pkt_pts_time_end},
    TSQLiteField{"actual_pkt_duration_time", skDouble, &TSQLiteTable::actual_pkt_duration_time},
    TSQLiteField{"actual_fps", skDouble, &TSQLiteTable::actual_fps},
    TSQLiteField{"quick_hash", skText, &TSQLiteTable::quick_hash},
    TSQLiteField{"stream_name", skText, &TSQLiteTable::stream_name},
}};

// The column names alone, in the same order.
inline constexpr std::array<std::string_view, 50> SQLiteTableColumnNames = {{
    "pkt_id",
    "media_type",
    "media_type_index",
    "stream_index",
    "key_frame",
    "pkt_pts",
    "pkt_pts_time",
    "pkt_dts",
    "pkt_dts_time",
    "best_effort_timestamp",
    "best_effort_timestamp_time",
    "pkt_duration",
    "pkt_duration_time",
    "pkt_pos",
    "pkt_size",
    "sample_fmt",
    "sample_rate",
    "nb_samples",
    "channels",
    "channel_layout",
    "width",
    "height",
    "pix_fmt",
    "sample_aspect_ratio",
    "pict_type",
    "coded_picture_number",
    "display_picture_number",
    "interlaced_frame",
    "top_field_first",
    "repeat_pict",
    "color_range",
    "chroma_location",
    "pkt_flag",
    "no_pic",
    "pkt_text",
    "timecode",
    "audio_start",
    "audio_end",
    "back_color",
    "font_color",
    "hash",
    "notes",
    "ref_frames",
    "actual_pkt_pts_time",
    "actual_pkt_pts_seek",
    "actual_pkt_pts_time_end",
    "actual_pkt_duration_time",
    "actual_fps",
    "quick_hash",
    "stream_name",
}};

// The column of that exact name, or nullptr.
const TSQLiteField* FindSQLiteTableField(std::string_view name);

}  // namespace orvane
