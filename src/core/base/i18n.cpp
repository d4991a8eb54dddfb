/*
 * Serves the program's user-visible texts in English or Chinese, chosen by key, and remembers
 * which language is active. Two literal tables are turned into hash tables on first use, each with
 * an about text joined from the program's name and version. tr takes the active language's table,
 * looks the key up with English and then the key itself as fallbacks, and fills numbered
 * placeholders from its arguments. The active language is one atomic index into SUPPORTED, set by
 * load_saved from the settings or by set_language, which also stores the choice. Until one of them
 * runs, texts come out in the first language of that list.
 */
#include "core/base/i18n.h"

#include "core/base/constants.h"
#include "core/base/settings.h"
#include "platform/platform.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <charconv>

namespace bw {

// The order matters: g_language starts at 0, so the first entry is the language used before
// load_saved or set_language has run. Settings hold the code and not the position, so reordering
// does not disturb a saved choice. A further language needs a text table and a branch in catalog()
// as well; with an entry here alone it could be selected, but lookup would find nothing for it and
// show English throughout.
const QList<LanguageOption> SUPPORTED = {
    {LANG_EN, QStringLiteral("English")},
    {LANG_ZH, QString::fromUtf8(u8"中文")},
};

namespace {

// One row of a text table. Both pointers refer to string literals, which live as long as the
// program, so nothing here is owned or freed. The rows stay plain data until build_catalog
// converts them to QString.
struct CatalogEntry {
    // Must be plain ASCII, since build_catalog reads it as Latin-1, and must match the key given
    // to tr exactly, including case.
    const char *key;
    // Being a const char *, this accepts the u8 literals below only while they have char elements.
    // That holds in C++17; C++20 gives them the type char8_t, and the tables would then compile
    // only with a compiler option that keeps the older meaning.
    const char *text;  // UTF-8
};

// Texts are UTF-8 literals; MSVC needs /utf-8 to read this file as such.
const CatalogEntry EN_ENTRIES[] = {
    {"app_subtitle", u8"Trail Camera Photo Sorter"},
    {"splash_loading", u8"Loading AI engine & workspace..."},
    {"tb_help", u8"Help"},
    {"help_language", u8"Language / 语言"},
    {"help_about", u8"About"},
    {"tb_website", u8"Official Website"},
    {"btn_cancel", u8"Cancel"},
    {"btn_start", u8"Start Sorting"},
    {"btn_export_csv", u8"Export CSV"},
    {"btn_undo", u8"Undo Last Archive"},
    {"btn_archive", u8"Archive..."},
    {"prog_idle", u8"Ready"},
    {"stat_photos", u8"{0} photos"},
    {"stat_backend", u8"Engine: {0}"},
    {"dlg_confirm", u8"Confirm"},
    {"dlg_quit_busy", u8"Sorting is in progress. Cancel and quit?"},
    {"lang_switch_title", u8"Language"},
    {"lang_switch_msg", u8"Restart now to apply the new language?"},
    {"about_title", u8"About Olvenar Brushwick"},
    {"src_none", u8"No photos found in this source"},
    {"src_choose_first", u8"No source chosen yet. Choose a memory card or a folder under Source (or drop photos onto the window), then Start Sorting."},
    {"src_scanned", u8"{0} photos found ({1} MB)"},
    {"src_many_title", u8"Large Batch"},
    {"src_many_msg", u8"{0} photos found. Scanning such a large batch may take a while. Continue?"},
    {"prog_loading_engine", u8"Loading AI engine (first run may take a while)..."},
    {"prog_sort", u8"Sorting {0}/{1} · {2} pics/s"},
    {"prog_done", u8"Done: {0} photos in {1}"},
    {"prog_cancel", u8"Cancelled — {0} results kept"},
    {"prog_cached", u8"{0} cached results reused"},
    {"stat_counts", u8"Animals {0} · People {1} · Vehicles {2} · Empty {3} · Review {4}"},
    {"model_missing_title", u8"AI Model Not Found"},
    {"model_missing_msg", u8"Model file missing:\n{0}\n\nPlease reinstall, or place the ONNX model file into the models folder next to the program."},
    {"log_fail", u8"Failed: {0}"},
    {"dlg_sort_done_msg", u8"Processed {0} photos in {1}.\n\nAnimals {2} · People {3} · Vehicles {4} · Empty {5} · Review {6}\n\nYou can review or reclassify photos in the grid, then archive them to your target folder."},
    {"btn_archive_now", u8"Archive Now..."},
    {"log_unreadable", u8"Unreadable: {0}"},
    {"dlg_hint", u8"Hint"},
    {"arch_nothing", u8"Nothing to archive yet — run sorting first."},
    {"arch_need_dir", u8"Please choose a target folder first."},
    {"arch_confirm_title", u8"Confirm Archive"},
    {"arch_confirm_copy", u8"Copy {0} photos to:\n{1}"},
    {"arch_confirm_move", u8"MOVE {0} photos to:\n{1}\n\nOriginal files will be relocated!"},
    {"arch_include_empty", u8"Also archive Empty photos (not recommended)"},
    {"prog_archiving", u8"Archiving {0}/{1}..."},
    {"arch_done", u8"Archive finished: {0} succeeded, {1} failed.\nLog: {2}"},
    {"btn_open_output", u8"Open Folder"},
    {"undo_none", u8"No archive log found."},
    {"undo_confirm", u8"Undo the last archive ({0} file actions)?"},
    {"undo_done", u8"Undo finished: {0} reverted, {1} failed."},
    {"csv_title", u8"Export CSV"},
    {"csv_filter", u8"CSV files (*.csv)"},
    {"csv_saved", u8"CSV exported:\n{0}"},
    {"tab_all", u8"All"},
    {"tab_animal", u8"Animals"},
    {"tab_person", u8"People"},
    {"tab_vehicle", u8"Vehicles"},
    {"tab_vehicle_tip", u8"Cars, bicycles, motorcycles, buses, trucks, trains, boats, aircraft"},
    {"tab_empty", u8"Empty"},
    {"tab_review", u8"Review"},
    {"tab_unreadable", u8"Unreadable"},
    {"mnu_open_review", u8"Open Preview"},
    {"mnu_set_category", u8"Set Category"},
    {"mnu_clear_mark", u8"Back to the detector's verdict"},
    {"act_undo_last", u8"Undo"},
    {"undo_marks_title", u8"Undo Marks"},
    {"undo_marks_set", u8"Undo the last mark: {0} photo(s) marked {1}? They go back to what they were before."},
    {"undo_marks_cleared", u8"Undo the last change: {0} photo(s) taken back to the detector's verdict? Their marks return."},
    {"marks_undone", u8"Marks of {0} photo(s) undone."},
    {"grp_source", u8"Source"},
    {"src_drives", u8"SD Card / Removable Drive"},
    {"src_refresh", u8"Refresh"},
    {"src_folder", u8"Choose Folder..."},
    {"src_drag_hint", u8"or drag and drop photos / folders onto the window"},
    {"src_scan", u8"Scan Source"},
    {"tip_first_run", u8"1) Pick your SD card or folder   2) Start Sorting   3) Review and Archive"},
    {"src_drive_empty", u8"No SD card detected"},
    {"grp_detect", u8"Detection"},
    {"det_tempty", u8"Empty below"},
    {"det_tsure", u8"Certain above"},
    {"det_bg", u8"Low-priority background mode"},
    {"grp_output", u8"Archive"},
    {"out_dir", u8"Target Folder"},
    {"btn_browse", u8"Browse"},
    {"out_copy", u8"Copy (keep originals)"},
    {"out_move", u8"Move (ask first)"},
    {"rev_title", u8"Review"},
    {"rev_conf", u8"Confidence {0:.2f}"},
    {"rev_hint", u8"A Animal · P Person · V Vehicle · E Empty · ←/→ Navigate · Esc Close"},
    {"fd_title", u8"Choose Source Folder"},
    {"fd_places", u8"Quick access:"},
    {"fd_desktop", u8"Desktop"},
    {"fd_pictures", u8"Pictures"},
    {"fd_documents", u8"Documents"},
    {"fd_path_hint", u8"Type or paste a folder path, then press Enter"},
    {"fd_up", u8"Up"},
    {"fd_choose", u8"Choose This Folder"},
    {"fd_loading", u8"generating previews..."},
    {"fd_bad_path", u8"Path does not exist"},
    {"folder_filter", u8"Images (JPEG, PNG, BMP, TIFF)"},
    {"det_backend_cpu", u8"CPU (INT8)"},
    {"det_backend_dml", u8"GPU (DirectML)"},
    {"prog_scan", u8"Scanning..."},
    {"rev_reclassified", u8"Reclassified as {0}"},
    // Runs, quitting and the keyboard
    {"act_quit", u8"Quit"},
    {"arch_confirm_empty_too", u8"Empty photos ({0}) are archived too, into their own folder."},
    {"dlg_quit_archiving", u8"Archiving is in progress. Stop after the current file and quit?\n\nWhat is archived so far keeps its log, so Undo can put it back."},
    {"dlg_quit_undoing", u8"Undo is in progress. Stop after the current file and quit?\n\nWhat is not undone yet stays in the log for the next Undo."},
    {"prog_stopping", u8"Stopping after the current file..."},
    {"prog_undoing", u8"Undoing {0}/{1}..."},
    {"undo_stopped", u8"Undo stopped: {0} reverted. {1} file actions were not reached; they stay in the log for the next Undo."},
    {"undo_confirm_copy", u8"Undo the last archive?\n\nIts {0} copies will be deleted from {1}. The originals stay where they are."},
    {"undo_confirm_move", u8"Undo the last archive?\n\nIts {0} photos will be moved from {1} back to where they were."},
    {"open_folder_failed", u8"No file browser could be opened. The folder is:\n{0}"},
    {"tip_export_as", u8"Save the results as a detailed CSV, a detection JSON or a Camtrap DP package"},
    {"fd_dirs", u8"{0} subfolders"},
    {"fd_dirs_1", u8"{0} subfolder"},
    {"fd_photos", u8"{0} photos"},
    {"fd_photos_1", u8"{0} photo"},
    {"fd_clips", u8"{0} clips"},
    {"fd_clips_1", u8"{0} clip"},
    {"pkg_bad_lat", u8"Latitude: a number of degrees from -90 to 90."},
    {"pkg_bad_lon", u8"Longitude: a number of degrees from -180 to 180."},
    {"pkg_need_both", u8"Latitude and longitude: give both or neither."},
    {"pkg_bad_offset", u8"UTC offset: such as +02:00 or -05:30."},
    {"burst_tip", u8"Burst: frame {0} of {1}, taken by one camera within {2} s of each other"},
    {"burst_tip_filed", u8"Filed with its burst as {0}; this frame alone: {1}"},
    // Safe archive runs
    {"err_run_locked", u8"Another archive or undo is running on {0} (process {1} on {2}, {3}). Try again when it has finished."},
    {"err_run_lock_failed", u8"Cannot lock {0} for this run (the folder is not writable, or its disk is full)."},
    {"run_unfinished_title", u8"Interrupted Archive"},
    {"run_unfinished", u8"An archive run into {0} was interrupted after {1} file actions. Undo it now?\n\nYes puts the photos back; No keeps them where they are and writes the run's log, so Undo can revert it later."},
    {"run_finished_log", u8"Log of the interrupted run written: {0}"},
    {"undo_partial", u8"Undo finished: {0} reverted, {1} failed. What could not be undone stays in the log:\n{2}"},
    {"cache_not_caching", u8"The result cache is busy or unavailable; results of this run are not being cached."},
    {"cache_recovered", u8"The result cache was damaged and has been set aside as {0}; a fresh cache was started."},
    {"marks_recovered", u8"The file of hand marks was damaged and has been set aside as {0}; marks made from now on are kept in a fresh file."},
    // Photos refused by the decoder
    {"log_unreadable_why", u8"Unreadable ({1}): {0}"},
    {"model_fault", u8"the model gave no valid scores"},
    {"tip_unreadable_why", u8"Unreadable: {0}"},
    {"decode_damaged", u8"damaged file"},
    {"decode_file_too_large", u8"file larger than {0} MB"},
    {"decode_too_many_pixels", u8"image larger than {0} megapixels"},
    // Capture time, bursts, exports
    {"order_name", u8"By name"},
    {"order_time", u8"By capture time"},
    {"burst_together", u8"File bursts together"},
    {"burst_together_tip", u8"Every frame of a burst takes the strongest category found in it; the frame's own result stays marked in brackets."},
    {"burst_gap_tip", u8"Frames of one camera and folder at most this many seconds apart form a burst."},
    {"btn_export_as", u8"Export As..."},
    {"exp_csv_detailed", u8"Detailed CSV (time, camera, burst)"},
    {"exp_megadetector", u8"Detection JSON for review tools"},
    {"exp_camtrap_dp", u8"Camtrap DP package"},
    {"exp_json_filter", u8"JSON files (*.json)"},
    {"exp_saved", u8"Exported:\n{0}"},
    {"rev_frame", u8"frame {0} of {1}"},
    {"pkg_title", u8"Camtrap DP Package"},
    {"pkg_hint", u8"The standard needs details a memory card does not hold. Coordinates and the UTC offset are used for cameras whose photos do not record them."},
    {"pkg_project", u8"Project title"},
    {"pkg_contributors", u8"Contributors (one a line, or separated by ; or ,)"},
    {"pkg_lat", u8"Latitude"},
    {"pkg_lon", u8"Longitude"},
    {"pkg_offset", u8"UTC offset of camera clocks"},
    // Model choice
    {"det_model", u8"Model"},
    {"det_model_unusable", u8"{0} (cannot be used)"},
    {"det_model_none", u8"No model found"},
    {"det_closer", u8"Look closer (slower)"},
    {"det_closer_tip", u8"Also looks at four overlapping parts of each photo: finds more small and distant animals, about five times slower."},
    // What a new user met
    {"stat_unreadable", u8"Unreadable {0}"},
    {"dlg_sort_done_msg_all", u8"Processed {0} photos in {1}.\n\nAnimals {2} · People {3} · Vehicles {4} · Empty {5} · Review {6} · Unreadable {7}\n\nYou can review or reclassify photos in the grid, then archive them to your target folder."},
    {"arch_confirm_empty", u8"Empty photos ({0}) stay where they are unless you tick the box below."},
    {"arch_confirm_dest", u8"Each photo goes into the folder of its category:\n{0}"},
    {"arch_dest_category", u8"<Category>"},
    {"dlg_done_title", u8"Done"},
    {"stat_selected", u8"{0} selected"},
    {"help_commands", u8"Commands"},
    {"grid_empty_tab", u8"No photos in this category"},
    {"tip_start", u8"Detect animals, people and vehicles in every photo of the task"},
    {"tip_archive", u8"Copy or move the sorted photos into one folder per category"},
    {"tip_undo", u8"Put back the files of the last archive run"},
    {"tip_export", u8"Save every photo's category and confidence as a CSV table"},
    {"tip_cancel", u8"Stop the run after the current photo; results so far are kept"},
    {"tip_scan", u8"Look for photos in the source again"},
    {"tip_folder", u8"Pick a folder on this computer as the source"},
    {"tip_refresh", u8"Look for SD cards and removable drives again"},
    {"tip_drives", u8"The SD card, drive or folder whose photos are sorted"},
    {"tip_low", u8"Use less of the computer while sorting; slower"},
    {"tip_outdir", u8"Archived photos go to <this folder>/Brushwicked/<Category>/"},
    {"tip_copy", u8"The originals stay where they are"},
    {"tip_move", u8"The originals are moved into the archive; Undo can put them back"},
    {"tip_tempty", u8"Empty below {0}: a photo whose best detection is under this confidence is Empty. Boxes under it are hidden in the review."},
    {"tip_tsure", u8"Certain above {0}: a detection at or over this confidence decides the category; photos with detections only between the two thresholds go to Review."},
    {"tip_floors", u8"Each label also needs its own minimum: {0}."},
    {"tip_label_floor", u8"{0} {1}"},
    {"prog_remaining", u8"{0} left"},
    {"rev_hint_view", u8"H All boxes · Wheel or +/− Zoom · 0 Fit · 1 100 % · Drag or Ctrl+arrows to pan"},
    {"rev_decided", u8"Decided by {0}"},
    {"rev_seen", u8"Seen: {0}"},
    {"rev_small_vehicle", u8"small {0} — probably a logo"},
    {"rev_below_sure", u8"{0} — below the certain threshold {1}"},
    {"rev_nothing", u8"Nothing detected above {0}"},
    {"why_below_floor", u8"{0} — below the label's own minimum {1}"},
    {"why_no_label", u8"{0} — not an animal, person or vehicle"},
    {"why_vehicle_pair", u8"Decided by {0}, one of several sure vehicles"},
    {"why_nothing_seen", u8"Nothing detected"},
    {"why_manual", u8"Set by hand"},
    {"rev_file_time", u8"{0} (file time)"},
    {"rev_unreadable", u8"This photo cannot be shown: {0}"},
    {"rev_hidden", u8"{0} boxes under {1} hidden (H shows all)"},
    {"det_animal", u8"animal"},
    {"det_person", u8"person"},
    {"det_vehicle", u8"vehicle"},
    {"rev_hidden_one", u8"{0} box under {1} hidden (H shows all)"},
    {"det_model_checking", u8"{0} (checking…)"},
    // Clips
    {"clip_empty_file", u8"empty file"},
    {"clip_not_video", u8"no readable video stream"},
    {"clip_no_frames", u8"no frame could be decoded"},
    {"clip_no_decoder", u8"video decoder not installed"},
    {"log_clip_truncated", u8"Clip ends early, {1} frames read: {0}"},
    {"rev_clip_frame", u8"Frame {0} of {1} at {2} (, and . step through frames)"},
    {"src_clips", u8"{0} of them are video clips"},
    {"decode_cannot_open", u8"the file cannot be opened"},
    {"decode_not_an_image", u8"not an image this program can read"},
    // Limits of a decode
    {"decode_too_many_scans", u8"progressive JPEG of more than {0} scans"},
    {"decode_too_much_memory", u8"needs more than {0} MB of memory to decode"},
    {"clip_too_many_pixels", u8"video frames larger than {0} x {1} pixels"},
    // Why undo keeps an entry
    {"undo_refused_outside_archive", u8"refused: not inside the archive folder of this log"},
    {"undo_refused_source_path", u8"refused: the source in the log is not a plain absolute path"},
    {"undo_refused_outside_source", u8"refused: the source is not inside the source folder of this run"},
    {"undo_refused_source_is_copy", u8"refused: the source is the archived file itself"},
    {"undo_refused_tail", u8"refused: the archived path does not match its source"},
    {"undo_archived_gone", u8"the archived file is gone"},
    {"undo_kept_no_hash", u8"kept: the log holds no content hash for this copy"},
    {"undo_kept_link", u8"kept: the original's path now holds a link"},
    {"undo_kept_original_gone", u8"kept: the original is gone"},
    {"undo_kept_changed", u8"kept: changed since it was archived"},
    {"undo_kept_other_file", u8"kept: the original's path now holds a different file"},
    {"export_over_input", u8"The export would replace {0}, which it is made from; choose another file."},
    {"arch_card_name", u8"a memory card (FAT, exFAT) cannot hold the name {0}: no \" * / : < > ? \\ | or control characters, and no dot or space at the end"},
    {"arch_done_already", u8"Archive finished: {0} succeeded, {1} failed, {2} already in the archive (same content, not copied again).\nLog: {3}"},
    {"arch_done_already_moved", u8"Archive finished: {0} succeeded, {1} failed, {2} already in the archive (same content: not copied again, removed from the source).\nLog: {3}"},
    {"btn_show_failures", u8"Show failures"},
    {"arch_failures_title", u8"Photos not archived"},
    {"arch_failures_more", u8"… and {0} more; the log lists them all: {1}"},
    {"exp_nothing", u8"Nothing to export yet — run sorting first."},
    {"btn_restart_now", u8"Restart now"},
    {"btn_restart_later", u8"Later"},
    {"pkg_need_project", u8"Project title: needed by every package."},
    {"pkg_need_contributor", u8"Contributors: at least one name."},
    {"pkg_need_lat", u8"Latitude: needed, some cameras' photos carry no position."},
    {"pkg_need_lon", u8"Longitude: needed, some cameras' photos carry no position."},
    {"pkg_need_offset", u8"UTC offset: needed, some cameras' clocks record none."},
    {"help_guide", u8"Guide"},
    {"guide_title", u8"Olvenar Brushwick Guide"},
    // The cache file's state, files out of reach during a sort, marks not saved, outputs refused
    {"sort_file_gone", u8"the file is gone"},
    {"sort_file_unopenable", u8"the file cannot be opened now: {0}"},
    {"log_out_of_reach", u8"Not sorted ({1}): {0}"},
    {"dlg_sort_not_sorted", u8"{0} photos were not sorted; Start Sorting tries them again:\n{1}"},
    {"cache_results_not_saved", u8"The results of this run could not be stored in the cache ({0}); the next run detects them again."},
    {"cache_set_aside_newer", u8"The cache {0} was written by a later version of Olvenar Brushwick in a form this version cannot read. It was set aside as {1} and a fresh cache was started."},
    {"cache_read_only_newer", u8"The cache {0} was written by a later version of Olvenar Brushwick. This version reads its results and marks but stores nothing in it: results are not cached and marks made now are not saved."},
    {"cache_write_read_only", u8"the cache belongs to a later version and is only read"},
    {"cache_write_busy", u8"the cache is in use by another program"},
    {"stat_marks_unsaved", u8"{0} marks not saved ({1}); retrying"},
    {"tip_mark_unsaved", u8"Mark not saved: {0}"},
    {"marks_saved", u8"All marks saved."},
    {"dlg_quit_unsaved_marks", u8"{0} marks could not be saved ({1}). Quit anyway? They will be lost."},
    {"file_not_regular", u8"{0} exists and is not a regular file (a device, pipe, folder or link); choose another file."},
    {"src_known", u8"{0} of them sorted before, shown from the cache; Start Sorting sorts the rest"},
    {"decode_partly_read", u8"damaged, partly read"},
    {"log_partly_read", u8"Damaged, sorted by the part that could be read: {0}"},
    {"tip_partly_read", u8"Sorted by the part that could be read: {0}"},
    {"src_skipped", u8"{0} not sorted (type not read): {1}"},
    {"mnu_open_viewer", u8"Open with the Default Viewer"},
    {"mnu_show_in_folder", u8"Show in Folder"},
    {"flt_conf", u8"Confidence"},
    {"flt_taken", u8"Taken"},
    {"flt_any_date", u8"any"},
    {"flt_all_cameras", u8"All cameras"},
    {"flt_clear", u8"Clear Filter"},
    {"flt_tip", u8"Shows only the photos in these ranges, in every tab; the tab counts follow."},
    {"open_file_failed", u8"{0} could not be opened: the system has no program set up for it."},
    {"show_file_failed", u8"The folder of {0} could not be shown."},
    // Why a model file cannot be read
    {"onnx_cannot_open", u8"the model file cannot be opened: {0}"},
    {"onnx_read_failed", u8"the model file could not be read at byte {0}: {1}"},
    {"onnx_file_shrank", u8"it became shorter while it was read"},
    {"onnx_unreadable", u8"not a readable ONNX model: {0}"},
    {"onnx_empty", u8"the file is empty"},
    {"onnx_cut_short", u8"the file ends inside the field at byte {0} (cut short or damaged)"},
    {"onnx_past_message", u8"the field at byte {0} runs past the end of the part that holds it"},
    {"onnx_bad_number", u8"the number at byte {0} is longer than 10 bytes"},
    {"onnx_bad_field", u8"byte {0} starts no valid field"},
    {"onnx_too_many_fields", u8"more than {0} fields"},
    {"onnx_too_many", u8"more than {0} {1}"},
    {"onnx_what_inputs", u8"inputs"},
    {"onnx_what_declared_inputs", u8"graph inputs (weights included)"},
    {"onnx_what_outputs", u8"outputs"},
    {"onnx_what_dims", u8"dimensions in one shape"},
    {"onnx_what_metadata", u8"metadata entries"},
    {"onnx_what_graphs", u8"graphs"},
    {"onnx_text_too_long", u8"the text at byte {1} is {0} bytes long; at most {2} are accepted"},
    {"onnx_texts_too_large", u8"its names and metadata take more than {0} MB"},
    {"onnx_no_version", u8"no IR version"},
    {"onnx_no_graph", u8"no graph"},
};

// Uses the keys of the English table; a key left out here is shown in English by detail::lookup.
// Placeholder numbers refer to the caller's argument list, so they must mean the same as in the
// English text, though their order may differ: err_run_locked prints {2} before {1} here and the
// other way round in English. Counted pairs such as fd_dirs and fd_dirs_1 both need a row even
// where the wording is the same, or the absent one would appear in English.
const CatalogEntry ZH_ENTRIES[] = {
    {"app_subtitle", u8"狩猎相机照片分拣"},
    {"splash_loading", u8"正在加载 AI 引擎与工作区..."},
    {"tb_help", u8"帮助"},
    {"help_language", u8"Language / 语言"},
    {"help_about", u8"关于"},
    {"tb_website", u8"官方网站"},
    {"btn_cancel", u8"取消"},
    {"btn_start", u8"开始分拣"},
    {"btn_export_csv", u8"导出 CSV"},
    {"btn_undo", u8"撤销上次归档"},
    {"btn_archive", u8"归档..."},
    {"prog_idle", u8"就绪"},
    {"stat_photos", u8"共 {0} 张"},
    {"stat_backend", u8"推理后端：{0}"},
    {"dlg_confirm", u8"确认"},
    {"dlg_quit_busy", u8"正在分拣中。要取消并退出吗？"},
    {"lang_switch_title", u8"语言"},
    {"lang_switch_msg", u8"立即重启以应用新语言？"},
    {"about_title", u8"关于 Olvenar Brushwick"},
    {"src_none", u8"此来源中未找到照片"},
    {"src_choose_first", u8"尚未选择来源。请在“来源”中选择存储卡或文件夹（或将照片拖放到窗口中），然后开始分拣。"},
    {"src_scanned", u8"发现 {0} 张照片（{1} MB）"},
    {"src_many_title", u8"批量较大"},
    {"src_many_msg", u8"共发现 {0} 张照片，批量较大可能耗时较长。继续扫描？"},
    {"prog_loading_engine", u8"正在加载 AI 引擎（首次运行可能需要一些时间）..."},
    {"prog_sort", u8"正在分拣 {0}/{1} · {2} 张/秒"},
    {"prog_done", u8"完成：{0} 张照片，用时 {1}"},
    {"prog_cancel", u8"已取消——已保留 {0} 条结果"},
    {"prog_cached", u8"复用 {0} 条缓存结果"},
    {"stat_counts", u8"动物 {0} · 人 {1} · 交通工具 {2} · 空镜 {3} · 待复核 {4}"},
    {"model_missing_title", u8"未找到 AI 模型"},
    {"model_missing_msg", u8"模型文件缺失：\n{0}\n\n请重新安装，或将 ONNX 模型文件放入程序旁的 models 目录。"},
    {"log_fail", u8"失败：{0}"},
    {"dlg_sort_done_msg", u8"已处理 {0} 张照片，用时 {1}。\n\n动物 {2} · 人 {3} · 交通工具 {4} · 空镜 {5} · 待复核 {6}\n\n可先在网格中核对或改判，再归档到目标文件夹。"},
    {"btn_archive_now", u8"立即归档..."},
    {"log_unreadable", u8"无法读取：{0}"},
    {"dlg_hint", u8"提示"},
    {"arch_nothing", u8"暂无可归档的照片——请先运行分拣。"},
    {"arch_need_dir", u8"请先选择目标文件夹。"},
    {"arch_confirm_title", u8"确认归档"},
    {"arch_confirm_copy", u8"将把 {0} 张照片复制到：\n{1}"},
    {"arch_confirm_move", u8"将把 {0} 张照片移动到：\n{1}\n\n原文件将被移走！"},
    {"arch_include_empty", u8"同时归档空镜照片（不推荐）"},
    {"prog_archiving", u8"正在归档 {0}/{1}..."},
    {"arch_done", u8"归档完成：成功 {0}，失败 {1}。\n日志：{2}"},
    {"btn_open_output", u8"打开文件夹"},
    {"undo_none", u8"未找到归档日志。"},
    {"undo_confirm", u8"撤销上一次归档（{0} 个文件动作）？"},
    {"undo_done", u8"撤销完成：{0} 已还原，{1} 失败。"},
    {"csv_title", u8"导出 CSV"},
    {"csv_filter", u8"CSV 文件 (*.csv)"},
    {"csv_saved", u8"CSV 已导出：\n{0}"},
    {"tab_all", u8"全部"},
    {"tab_animal", u8"动物"},
    {"tab_person", u8"人"},
    {"tab_vehicle", u8"交通工具"},
    {"tab_vehicle_tip", u8"汽车、自行车、摩托车、公交车、卡车、火车、船只、飞机"},
    {"tab_empty", u8"空镜"},
    {"tab_review", u8"待复核"},
    {"tab_unreadable", u8"无法读取"},
    {"mnu_open_review", u8"打开预览"},
    {"mnu_set_category", u8"设置类别"},
    {"mnu_clear_mark", u8"恢复检测器的判定"},
    {"act_undo_last", u8"撤销"},
    {"undo_marks_title", u8"撤销标记"},
    {"undo_marks_set", u8"撤销上一次标记：{0} 张照片被标记为{1}？它们将恢复到标记之前的状态。"},
    {"undo_marks_cleared", u8"撤销上一次操作：{0} 张照片已恢复为检测器的判定？它们的标记将恢复。"},
    {"marks_undone", u8"已撤销 {0} 张照片的标记。"},
    {"grp_source", u8"来源"},
    {"src_drives", u8"SD 卡 / 可移动磁盘"},
    {"src_refresh", u8"刷新"},
    {"src_folder", u8"选择文件夹..."},
    {"src_drag_hint", u8"或将照片 / 文件夹拖放到窗口中"},
    {"src_scan", u8"扫描来源"},
    {"tip_first_run", u8"① 选择 SD 卡或文件夹   ② 开始分拣   ③ 审查并归档"},
    {"src_drive_empty", u8"未检测到 SD 卡"},
    {"grp_detect", u8"检测"},
    {"det_tempty", u8"低于此值为空镜"},
    {"det_tsure", u8"高于此值为确定"},
    {"det_bg", u8"低优先级后台模式"},
    {"grp_output", u8"归档"},
    {"out_dir", u8"目标文件夹"},
    {"btn_browse", u8"浏览"},
    {"out_copy", u8"复制（保留原文件）"},
    {"out_move", u8"移动（先询问）"},
    {"rev_title", u8"复核"},
    {"rev_conf", u8"置信度 {0:.2f}"},
    {"rev_hint", u8"A 动物 · P 人 · V 交通工具 · E 空镜 · ←/→ 翻页 · Esc 关闭"},
    {"fd_title", u8"选择来源文件夹"},
    {"fd_places", u8"快速访问："},
    {"fd_desktop", u8"桌面"},
    {"fd_pictures", u8"图片"},
    {"fd_documents", u8"文档"},
    {"fd_path_hint", u8"输入或粘贴文件夹路径，然后按回车"},
    {"fd_up", u8"上一级"},
    {"fd_choose", u8"选择此文件夹"},
    {"fd_loading", u8"正在生成预览..."},
    {"fd_bad_path", u8"路径不存在"},
    {"folder_filter", u8"图片 (JPEG, PNG, BMP, TIFF)"},
    {"det_backend_cpu", u8"CPU (INT8)"},
    {"det_backend_dml", u8"GPU (DirectML)"},
    {"prog_scan", u8"正在扫描..."},
    {"rev_reclassified", u8"已改判为 {0}"},
    // Runs, quitting and the keyboard
    {"act_quit", u8"退出"},
    {"arch_confirm_empty_too", u8"空镜照片（{0} 张）也会归档到它们自己的文件夹。"},
    {"dlg_quit_archiving", u8"正在归档。要在当前文件完成后停止并退出吗？\n\n已归档的文件保留日志，之后可以用撤销放回原处。"},
    {"dlg_quit_undoing", u8"正在撤销。要在当前文件完成后停止并退出吗？\n\n尚未撤销的部分留在日志中，下次撤销时继续。"},
    {"prog_stopping", u8"当前文件完成后停止..."},
    {"prog_undoing", u8"正在撤销 {0}/{1}..."},
    {"undo_stopped", u8"撤销已停止：已还原 {0} 个。未处理的 {1} 个文件动作留在日志中，下次撤销时继续。"},
    {"undo_confirm_copy", u8"撤销上一次归档？\n\n它的 {0} 个副本将从 {1} 中删除，原始文件保持不动。"},
    {"undo_confirm_move", u8"撤销上一次归档？\n\n它的 {0} 张照片将从 {1} 移回原来的位置。"},
    {"open_folder_failed", u8"没有可用的文件管理器。文件夹位置：\n{0}"},
    {"tip_export_as", u8"将结果保存为详细 CSV、检测 JSON 或 Camtrap DP 数据包"},
    {"fd_dirs", u8"{0} 个子文件夹"},
    {"fd_dirs_1", u8"{0} 个子文件夹"},
    {"fd_photos", u8"{0} 张照片"},
    {"fd_photos_1", u8"{0} 张照片"},
    {"fd_clips", u8"{0} 个视频"},
    {"fd_clips_1", u8"{0} 个视频"},
    {"pkg_bad_lat", u8"纬度：-90 到 90 之间的度数。"},
    {"pkg_bad_lon", u8"经度：-180 到 180 之间的度数。"},
    {"pkg_need_both", u8"纬度和经度：要么都填，要么都不填。"},
    {"pkg_bad_offset", u8"UTC 偏移：例如 +02:00 或 -05:30。"},
    {"burst_tip", u8"连拍：第 {0} / {1} 张，同一相机在 {2} 秒内拍摄"},
    {"burst_tip_filed", u8"随连拍归为{0}；此帧本身：{1}"},
    // Safe archive runs
    {"err_run_locked", u8"另一个归档或撤销正在 {0} 上运行（{2} 上的进程 {1}，{3}）。请等它结束后再试。"},
    {"err_run_lock_failed", u8"无法为本次运行锁定 {0}（该文件夹不可写，或磁盘已满）。"},
    {"run_unfinished_title", u8"归档被中断"},
    {"run_unfinished", u8"一次归档到 {0} 的运行在完成 {1} 个文件动作后被中断。现在撤销它吗？\n\n“是”把照片放回原处；“否”保留照片并写出本次运行的日志，以后仍可撤销。"},
    {"run_finished_log", u8"已写出被中断运行的日志：{0}"},
    {"undo_partial", u8"撤销完成：{0} 已还原，{1} 失败。未能撤销的条目保留在日志中：\n{2}"},
    {"cache_not_caching", u8"结果缓存正忙或不可用；本次运行的结果不会被缓存。"},
    {"cache_recovered", u8"结果缓存已损坏，已另存为 {0}，并新建了缓存。"},
    {"marks_recovered", u8"手动标记文件已损坏，已另存为 {0}；此后的标记保存在新文件中。"},
    // Photos refused by the decoder
    {"log_unreadable_why", u8"无法读取（{1}）：{0}"},
    {"model_fault", u8"模型给出的分数无效"},
    {"tip_unreadable_why", u8"无法读取：{0}"},
    {"decode_damaged", u8"文件已损坏"},
    {"decode_file_too_large", u8"文件大于 {0} MB"},
    {"decode_too_many_pixels", u8"图像大于 {0} 百万像素"},
    // Capture time, bursts, exports
    {"order_name", u8"按文件名"},
    {"order_time", u8"按拍摄时间"},
    {"burst_together", u8"连拍一并归类"},
    {"burst_together_tip", u8"连拍中的每一张都归入其中最强的类别；该张自己的结果以括号标出。"},
    {"burst_gap_tip", u8"同一相机、同一文件夹中间隔不超过此秒数的照片构成一组连拍。"},
    {"btn_export_as", u8"导出为..."},
    {"exp_csv_detailed", u8"详细 CSV（时间、相机、连拍）"},
    {"exp_megadetector", u8"供审阅工具使用的检测 JSON"},
    {"exp_camtrap_dp", u8"Camtrap DP 数据包"},
    {"exp_json_filter", u8"JSON 文件 (*.json)"},
    {"exp_saved", u8"已导出：\n{0}"},
    {"rev_frame", u8"连拍第 {0} 张，共 {1} 张"},
    {"pkg_title", u8"Camtrap DP 数据包"},
    {"pkg_hint", u8"该标准需要存储卡中没有的信息。坐标和 UTC 偏移用于照片中未记录它们的相机。"},
    {"pkg_project", u8"项目名称"},
    {"pkg_contributors", u8"贡献者（每行一位，或用 ；、; 或 , 分隔）"},
    {"pkg_lat", u8"纬度"},
    {"pkg_lon", u8"经度"},
    {"pkg_offset", u8"相机时钟的 UTC 偏移"},
    {"det_model", u8"模型"},
    {"det_model_unusable", u8"{0}（无法使用）"},
    {"det_model_none", u8"未找到模型"},
    {"det_closer", u8"仔细查看（较慢）"},
    {"det_closer_tip", u8"同时检查每张照片的四个相互重叠的局部：能找到更多小的和远处的动物，速度约慢五倍。"},
    // What a new user met
    {"stat_unreadable", u8"无法读取 {0}"},
    {"dlg_sort_done_msg_all", u8"已处理 {0} 张照片，用时 {1}。\n\n动物 {2} · 人 {3} · 交通工具 {4} · 空镜 {5} · 待复核 {6} · 无法读取 {7}\n\n可先在网格中核对或改判，再归档到目标文件夹。"},
    {"arch_confirm_empty", u8"空镜照片（{0} 张）留在原处，除非勾选下方的选项。"},
    {"arch_confirm_dest", u8"每张照片放入其类别的文件夹：\n{0}"},
    {"arch_dest_category", u8"<类别>"},
    {"dlg_done_title", u8"完成"},
    {"stat_selected", u8"已选 {0} 张"},
    {"help_commands", u8"命令"},
    {"grid_empty_tab", u8"此类别中没有照片"},
    {"tip_start", u8"检测任务中每张照片里的动物、人和交通工具"},
    {"tip_archive", u8"把已分拣的照片复制或移动到按类别划分的文件夹"},
    {"tip_undo", u8"把上一次归档的文件放回原处"},
    {"tip_export", u8"把每张照片的类别和置信度保存为 CSV 表格"},
    {"tip_cancel", u8"处理完当前照片后停止；已有结果会保留"},
    {"tip_scan", u8"重新在来源中查找照片"},
    {"tip_folder", u8"选择本机上的一个文件夹作为来源"},
    {"tip_refresh", u8"重新查找 SD 卡和可移动磁盘"},
    {"tip_drives", u8"要分拣其中照片的 SD 卡、磁盘或文件夹"},
    {"tip_low", u8"分拣时少占用电脑资源；速度较慢"},
    {"tip_outdir", u8"归档的照片放入 <此文件夹>/Brushwicked/<类别>/"},
    {"tip_copy", u8"原文件保留在原处"},
    {"tip_move", u8"原文件被移入归档；可用“撤销”放回"},
    {"tip_tempty", u8"低于 {0} 为空镜：最高检测置信度低于此值的照片归为空镜。复核时低于此值的框被隐藏。"},
    {"tip_tsure", u8"高于 {0} 为确定：达到此置信度的检测决定类别；只有介于两个阈值之间检测的照片归入待复核。"},
    {"tip_floors", u8"每个标签还须达到各自的下限：{0}。"},
    {"tip_label_floor", u8"{0} {1}"},
    {"prog_remaining", u8"剩余 {0}"},
    {"rev_hint_view", u8"H 全部框 · 滚轮或 +/− 缩放 · 0 适应 · 1 100% · 拖动或 Ctrl+方向键平移"},
    {"rev_decided", u8"决定依据：{0}"},
    {"rev_seen", u8"检测到：{0}"},
    {"rev_small_vehicle", u8"较小的{0}——可能是标志"},
    {"rev_below_sure", u8"{0}——低于确定阈值 {1}"},
    {"rev_nothing", u8"没有高于 {0} 的检测"},
    {"why_below_floor", u8"{0}——低于该标签自身的下限 {1}"},
    {"why_no_label", u8"{0}——不是动物、人或交通工具"},
    {"why_vehicle_pair", u8"决定依据：{0}（多个确定的交通工具之一）"},
    {"why_nothing_seen", u8"没有检测到任何目标"},
    {"why_manual", u8"手动设定"},
    {"rev_file_time", u8"{0}（文件时间）"},
    {"rev_unreadable", u8"无法显示此照片：{0}"},
    {"rev_hidden", u8"已隐藏 {0} 个低于 {1} 的框（按 H 全部显示）"},
    {"det_animal", u8"动物"},
    {"det_person", u8"人"},
    {"det_vehicle", u8"交通工具"},
    {"rev_hidden_one", u8"已隐藏 {0} 个低于 {1} 的框（按 H 全部显示）"},
    {"det_model_checking", u8"{0}（检查中…）"},
    // Clips
    {"clip_empty_file", u8"空文件"},
    {"clip_not_video", u8"没有可读取的视频流"},
    {"clip_no_frames", u8"无法解码任何帧"},
    {"clip_no_decoder", u8"未安装视频解码器"},
    {"log_clip_truncated", u8"视频提前结束，已读取 {1} 帧：{0}"},
    {"rev_clip_frame", u8"第 {0} / {1} 帧，{2}（用 , 和 . 逐帧查看）"},
    {"src_clips", u8"其中 {0} 个是视频"},
    {"decode_cannot_open", u8"无法打开文件"},
    {"decode_not_an_image", u8"不是本程序能读取的图像"},
    // Limits of a decode
    {"decode_too_many_scans", u8"渐进式 JPEG 超过 {0} 次扫描"},
    {"decode_too_much_memory", u8"解码需要超过 {0} MB 内存"},
    {"clip_too_many_pixels", u8"视频帧大于 {0} x {1} 像素"},
    // Why undo keeps an entry
    {"undo_refused_outside_archive", u8"已拒绝：不在此日志的归档文件夹内"},
    {"undo_refused_source_path", u8"已拒绝：日志中的原路径不是完整的绝对路径"},
    {"undo_refused_outside_source", u8"已拒绝：原路径不在本次运行的来源文件夹内"},
    {"undo_refused_source_is_copy", u8"已拒绝：原路径就是归档文件本身"},
    {"undo_refused_tail", u8"已拒绝：归档路径与原路径不符"},
    {"undo_archived_gone", u8"归档文件已不存在"},
    {"undo_kept_no_hash", u8"已保留：日志中没有此副本的内容校验值"},
    {"undo_kept_link", u8"已保留：原路径上现在是一个链接"},
    {"undo_kept_original_gone", u8"已保留：原文件已不存在"},
    {"undo_kept_changed", u8"已保留：归档后已被修改"},
    {"undo_kept_other_file", u8"已保留：原路径上现在是另一个文件"},
    {"export_over_input", u8"导出会覆盖 {0}，而导出正是由它生成的；请另选一个文件。"},
    {"arch_card_name", u8"存储卡（FAT、exFAT）无法保存名称 {0}：不能含有 \" * / : < > ? \\ | 或控制字符，也不能以点或空格结尾"},
    {"arch_done_already", u8"归档完成：成功 {0}，失败 {1}，{2} 张已在归档中（内容相同，未再次复制）。\n日志：{3}"},
    {"arch_done_already_moved", u8"归档完成：成功 {0}，失败 {1}，{2} 张已在归档中（内容相同：未再次复制，已从来源删除）。\n日志：{3}"},
    {"btn_show_failures", u8"查看失败项"},
    {"arch_failures_title", u8"未能归档的照片"},
    {"arch_failures_more", u8"……另有 {0} 项；日志中列有全部：{1}"},
    {"exp_nothing", u8"暂无可导出的结果——请先运行分拣。"},
    {"btn_restart_now", u8"立即重启"},
    {"btn_restart_later", u8"稍后"},
    {"pkg_need_project", u8"项目名称：每个数据包都需要。"},
    {"pkg_need_contributor", u8"贡献者：至少一个姓名。"},
    {"pkg_need_lat", u8"纬度：必填，部分相机的照片没有位置信息。"},
    {"pkg_need_lon", u8"经度：必填，部分相机的照片没有位置信息。"},
    {"pkg_need_offset", u8"UTC 偏移：必填，部分相机的时钟未记录偏移。"},
    {"help_guide", u8"使用指南"},
    {"guide_title", u8"Olvenar Brushwick 使用指南"},
    {"sort_file_gone", u8"文件已不存在"},
    {"sort_file_unopenable", u8"现在无法打开文件：{0}"},
    {"log_out_of_reach", u8"未分拣（{1}）：{0}"},
    {"dlg_sort_not_sorted", u8"有 {0} 张照片未能分拣；再次“开始分拣”时会重试：\n{1}"},
    {"cache_results_not_saved", u8"本次运行的结果无法存入缓存（{0}）；下次运行将重新检测。"},
    {"cache_set_aside_newer", u8"缓存 {0} 由更新版本的 Olvenar Brushwick 写入，本版本无法读取其格式。已将其另存为 {1}，并新建了缓存。"},
    {"cache_read_only_newer", u8"缓存 {0} 由更新版本的 Olvenar Brushwick 写入。本版本会读取其中的结果和手动标记，但不会写入任何内容：结果不会被缓存，现在所做的标记也不会被保存。"},
    {"cache_write_read_only", u8"缓存属于更新的版本，仅可读取"},
    {"cache_write_busy", u8"缓存正被其他程序使用"},
    {"stat_marks_unsaved", u8"{0} 个标记未保存（{1}）；正在重试"},
    {"tip_mark_unsaved", u8"标记未保存：{0}"},
    {"marks_saved", u8"所有标记均已保存。"},
    {"dlg_quit_unsaved_marks", u8"有 {0} 个标记无法保存（{1}）。仍要退出吗？这些标记将会丢失。"},
    {"file_not_regular", u8"{0} 已存在，但不是普通文件（设备、管道、文件夹或链接）；请另选一个文件。"},
    {"src_known", u8"其中 {0} 张此前已分类，已按缓存显示；开始分类将处理其余照片"},
    {"decode_partly_read", u8"已损坏，仅部分读取"},
    {"log_partly_read", u8"文件已损坏，按可读取的部分分类：{0}"},
    {"tip_partly_read", u8"按可读取的部分分类：{0}"},
    {"src_skipped", u8"{0} 个文件未分类（无法读取的类型）：{1}"},
    {"mnu_open_viewer", u8"用默认查看器打开"},
    {"mnu_show_in_folder", u8"在文件夹中显示"},
    {"flt_conf", u8"置信度"},
    {"flt_taken", u8"拍摄日期"},
    {"flt_any_date", u8"不限"},
    {"flt_all_cameras", u8"所有相机"},
    {"flt_clear", u8"清除筛选"},
    {"flt_tip", u8"只显示这些范围内的照片（所有标签页）；标签页的计数随之变化。"},
    {"open_file_failed", u8"无法打开 {0}：系统没有为它设置程序。"},
    {"show_file_failed", u8"无法显示 {0} 所在的文件夹。"},
    {"onnx_cannot_open", u8"无法打开模型文件：{0}"},
    {"onnx_read_failed", u8"读取模型文件第 {0} 字节时出错：{1}"},
    {"onnx_file_shrank", u8"读取期间文件变短了"},
    {"onnx_unreadable", u8"不是可读取的 ONNX 模型：{0}"},
    {"onnx_empty", u8"文件为空"},
    {"onnx_cut_short", u8"文件在第 {0} 字节开始的字段中途结束（不完整或已损坏）"},
    {"onnx_past_message", u8"第 {0} 字节处的字段超出了包含它的部分"},
    {"onnx_bad_number", u8"第 {0} 字节处的数字超过 10 字节"},
    {"onnx_bad_field", u8"第 {0} 字节处不是有效的字段"},
    {"onnx_too_many_fields", u8"字段超过 {0} 个"},
    {"onnx_too_many", u8"超过 {0} 个{1}"},
    {"onnx_what_inputs", u8"输入"},
    {"onnx_what_declared_inputs", u8"计算图输入（含权重）"},
    {"onnx_what_outputs", u8"输出"},
    {"onnx_what_dims", u8"维度（单个形状中）"},
    {"onnx_what_metadata", u8"元数据条目"},
    {"onnx_what_graphs", u8"计算图"},
    {"onnx_text_too_long", u8"第 {1} 字节处的文本长 {0} 字节；最多接受 {2} 字节"},
    {"onnx_texts_too_large", u8"名称和元数据超过 {0} MB"},
    {"onnx_no_version", u8"没有 IR 版本"},
    {"onnx_no_graph", u8"没有计算图"},
};

// Built by a function because it joins the name and version constants, which a row of literals
// cannot do. build_catalog files the result under the key about_text, so it is fetched with tr
// like the other texts.
QString about_text_en()
{
    // The first literal begins with a line break, which leaves name and version alone on the first
    // line.
    return APP_NAME + QStringLiteral(" ") + APP_VERSION
           + QStringLiteral("\nTrail Camera Photo Sorter\n\n"
                            "Sorts trail-camera photos offline into animals, people, vehicles and empty "
                            "frames with an on-device object detector, lets you review the result and "
                            "archives the photos into one folder per category.\n\n"
                            "MIT License");
}

// The Chinese counterpart of about_text_en. The two are separate texts with the same structure, so
// a change to the description or the licence line has to be made in both.
QString about_text_zh()
{
    // The compiler joins the adjacent u8 literals into one before fromUtf8 sees them, so splitting
    // the text over source lines adds no break or space to it. Line breaks come only from the
    // written \n.
    return APP_NAME + QStringLiteral(" ") + APP_VERSION
           + QString::fromUtf8(u8"\n狩猎相机照片分拣\n\n"
                               u8"在本机离线运行目标检测模型，将狩猎相机照片分为动物、人、交通工具和空镜，"
                               u8"可逐张核对改判，并按类别归档到各自的文件夹。\n\n"
                               u8"MIT 许可证（MIT License）");
}

// Taking the array by reference lets the compiler deduce N, so a row can be added to a table
// without keeping a count anywhere. A plain pointer parameter would lose the length, and the range
// loop below would not compile.
template <std::size_t N>
QHash<QString, QString> build_catalog(const CatalogEntry (&entries)[N], const QString &about)
{
    QHash<QString, QString> out;
    // One more than the rows, for the about text inserted after the loop. This only avoids
    // rehashing while the table grows; a wrong number would cost time and not change the result.
    out.reserve(int(N) + 1);
    // insert replaces the value of a key that is already there, so when a table lists a key twice
    // the later row wins without any message. Search the table for the key before adding a row.
    for (const CatalogEntry &e : entries)
        out.insert(QString::fromLatin1(e.key), QString::fromUtf8(e.text));
    // Inserted last, so this text would also win over a table row that used the key about_text.
    out.insert(QStringLiteral("about_text"), about);
    return out;
}

// Serves two purposes: it is the table for LANG_EN and the fallback detail::lookup turns to when
// the active language has no text for a key. Even a session in another language can therefore
// build it.
const QHash<QString, QString> &catalog_en()
{
    // A function-local static is initialised on the first call, and the language guarantees that
    // this happens once even when several threads arrive together. Later calls only read the
    // constant table, so concurrent lookups need no lock, and the returned reference stays valid
    // while the program runs.
    static const QHash<QString, QString> table = build_catalog(EN_ENTRIES, about_text_en());
    return table;
}

// Reached only through catalog(LANG_ZH), so the Chinese table is not built as long as nobody asks
// for it.
const QHash<QString, QString> &catalog_zh()
{
    // Initialised once under the same guarantee as the English table. The table is const, so a
    // text cannot be changed after this point.
    static const QHash<QString, QString> table = build_catalog(ZH_ENTRIES, about_text_zh());
    return table;
}

// Index into SUPPORTED. An int rather than a QString so a reader on another
// thread can never see a half-written value.
QAtomicInt g_language{0};

// Doubles as the test for whether a code is supported: load_saved and set_language treat a
// negative result as unknown. The comparison is exact and case-sensitive, so a full locale name
// has to go through language_of_locale first.
int language_index(const QString &code)
{
    // A linear search is enough for a list this short, and it yields the position that g_language
    // stores.
    for (int i = 0; i < SUPPORTED.size(); ++i) {
        if (SUPPORTED.at(i).code == code)
            return i;
    }
    // Must not reach g_language, because get_language uses the stored value as a list index
    // without checking it again.
    return -1;
}

bool is_number(const QVariant &v)
{
    // The test looks at the type the variant holds, not at what it could be converted to. An
    // invalid variant has the id of an unknown type and ends in the default branch.
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    // long is a type of its own in C++, even on platforms where it is as wide as int or long long,
    // so Qt gives it a separate id and it has to be listed separately.
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    // Booleans, strings and character types end here, although QVariant could convert several of
    // them to a number. A new numeric type is refused in formatted placeholders until it is listed
    // above.
    default:
        return false;
    }
}

// Writes value with exactly the given number of decimals: 0.876 with 2 gives 0.88, and 3 with 2
// gives 3.00. Returns false and leaves out untouched when the digits do not fit the buffer. An
// infinite value is not an error here; it is written as the word inf.
bool format_fixed(double value, int decimals, QString &out)
{
    // std::to_chars rounds the exact binary value and ignores the C locale, unlike
    // printf, whose decimal point follows the user's locale once Qt has set it.
    char buf[512];
    // The buffer covers the worst case the caller can produce. The largest double has 309 digits
    // before the point, and fill_placeholders reads at most two digits of precision, hence 99
    // decimals; with a sign and the point that makes 410 characters. Allowing more decimals there
    // means enlarging the buffer here.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // A result too long for the buffer is the error to_chars reports, and the contents of the
    // buffer are then unspecified, so they must not be read.
    if (res.ec != std::errc())
        return false;
    // to_chars writes no terminating zero. The length has to come from res.ptr, which points just
    // past the last character written; reading up to a zero byte would run into uninitialised
    // memory.
    out = QString::fromLatin1(buf, int(res.ptr - buf));
    return true;
}

}  // namespace

// Maps a language code to its table. The result is a reference to a static table in each case, so
// callers may keep it and need not copy it.
const QHash<QString, QString> &catalog(const QString &code)
{
    if (code == LANG_EN)
        return catalog_en();
    if (code == LANG_ZH)
        return catalog_zh();
    // An unknown code gets an empty table and not an error, so detail::lookup misses in it and
    // falls back to English. It is static because the function returns a reference, and a local
    // table would be destroyed on return.
    static const QHash<QString, QString> none;
    return none;
}

// Replaces {0}, {1} and so on with the arguments of those positions, and {0:.2f} with a number of
// fixed decimals. It is all or nothing: any malformed placeholder, missing argument or non-number
// under a fixed format returns the text exactly as it came in, never half filled. For example,
// "Sorting {0}/{1}" with 5 and 120 gives "Sorting 5/120". Placeholders may repeat or come in any
// order, and surplus arguments are ignored.
QString fill_placeholders(const QString &text, const QVariantList &args)
{
    QString out;
    // An estimate of 16 characters for each argument. It only saves reallocations; longer
    // arguments such as paths still fit, since append grows the string.
    out.reserve(text.size() + 16 * int(args.size()));
    const qsizetype n = text.size();
    // The scan reads text and writes to out, so inserted arguments are not scanned again. A file
    // name that itself contains {1} comes out literally and does not pull in another argument.
    for (qsizetype i = 0; i < n; ++i) {
        const QChar ch = text.at(i);
        // The closing brace of a valid placeholder is skipped below, so one met here has no
        // opening partner. There is no escape for braces: a doubled {{ or }} also returns the raw
        // text, which means a text that is to be filled cannot show a literal brace.
        if (ch == QLatin1Char('}'))
            return text;
        if (ch != QLatin1Char('{')) {
            out.append(ch);
            continue;
        }
        // {index} or {index:.Nf}
        qsizetype j = i + 1;
        int index = 0;
        const qsizetype digits_start = j;
        // Stopping after six digits keeps the index at 999999 or less, so the int cannot overflow.
        // A seventh digit is left at j, where a colon or closing brace is expected, and so makes
        // the placeholder invalid. Leading zeros are accepted: {01} means the same as {1}.
        while (j < n && text.at(j).unicode() >= '0' && text.at(j).unicode() <= '9' && j - digits_start < 6)
            index = index * 10 + (text.at(j++).unicode() - '0');
        // Refuses {} and {name}, which have no digits, and a text that ends inside the
        // placeholder. The second test also makes the read of text.at(j) just below valid.
        if (j == digits_start || j >= n)
            return text;
        // Negative means that no format was given. Zero cannot serve for that, because {0:.0f} is
        // a valid request for no decimals.
        int decimals = -1;
        if (text.at(j) == QLatin1Char(':')) {
            // The point has to follow the colon directly, so formats with a width or another type,
            // such as {0:5.1f} or {0:d}, are refused and leave the whole text unfilled.
            if (j + 1 >= n || text.at(j + 1) != QLatin1Char('.'))
                return text;
            // Steps over the colon and the point to the first digit of the precision. In {0:.2f} j
            // goes from the colon to the 2.
            j += 2;
            const qsizetype dec_start = j;
            decimals = 0;
            // Two digits at most, so the precision stays within 0 to 99. The buffer in
            // format_fixed is large enough because of this limit. With three digits the third one
            // stands where the f is expected, and the placeholder is refused.
            while (j < n && text.at(j).unicode() >= '0' && text.at(j).unicode() <= '9' && j - dec_start < 2)
                decimals = decimals * 10 + (text.at(j++).unicode() - '0');
            // At least one digit is needed, so {0:.f} is refused, and f is the only accepted type
            // letter. Nothing may end the text here, since a closing brace still has to follow.
            if (j == dec_start || j + 1 >= n || text.at(j) != QLatin1Char('f'))
                return text;
            ++j;
        }
        // Both forms meet here with j on what must be the closing brace: straight after the index
        // in {0}, after the f in {0:.2f}.
        if (j >= n || text.at(j) != QLatin1Char('}'))
            return text;
        // A text that asks for more than the caller passed is returned raw as a whole, including
        // the placeholders that could have been filled. With two arguments, "Sorting {0}/{1} · {2}
        // pics/s" is shown with all three placeholders still in it.
        if (index >= args.size())
            return text;
        const QVariant &arg = args.at(index);
        if (decimals >= 0) {
            QString formatted;
            if (!is_number(arg) || !format_fixed(arg.toDouble(), decimals, formatted))
                return text;
            out.append(formatted);
        } else {
            // Without a format the variant's own conversion decides. A type that has no conversion
            // to text gives an empty string, so the placeholder then vanishes instead of returning
            // the raw text. Numbers that need a steady count of decimals should use the fixed
            // form.
            out.append(arg.toString());
        }
        // Leaves i on the closing brace, and the loop's increment moves past it. Setting it one
        // further would swallow the character after the placeholder; leaving it earlier would
        // bring the brace to the check at the top of the loop and return the raw text.
        i = j;
    }
    return out;
}

// Finds a text in three steps: the given table, the English table, then the key itself. The table
// is a parameter, so the fallbacks work on any table and do not depend on the active language. The
// result is empty only when the key is.
QString detail::lookup(const QHash<QString, QString> &current, const QString &key)
{
    // value() returns an empty string for an absent key and adds nothing to the table. An entry
    // with an empty text therefore counts as missing, so a text cannot be blanked for one language
    // by leaving its row empty.
    QString text = current.value(key);
    if (text.isEmpty())
        text = catalog_en().value(key);
    // A key found in neither table is shown as it is. A mistyped key thus appears on screen as its
    // own name instead of as a blank label.
    if (text.isEmpty())
        text = key;
    return text;
}

// The language is read once at the start of the call, so a change made meanwhile by another thread
// cannot mix two languages within one text. Texts fetched earlier are plain copies and do not
// change with the language; they have to be asked for again.
QString tr(const QString &key, const QVariantList &args)
{
    const QString text = detail::lookup(catalog(get_language()), key);
    // Without arguments the text is returned unscanned, so its placeholders stay in place:
    // tr("stat_photos") gives "{0} photos" in English. Such a text can still be filled later, and
    // texts shown without arguments may contain braces freely.
    if (args.isEmpty())
        return text;
    return fill_placeholders(text, args);
}

// The index needs no range check here: it starts at 0, and load_saved and set_language store only
// positions that language_index has found. SUPPORTED is constant, so any thread may call this. A
// new place that stores to g_language has to keep that rule.
QString get_language()
{
    return SUPPORTED.at(g_language.loadAcquire()).code;
}

// Only the start of the name counts, in any case: zh_CN, zh-Hant and ZH all give LANG_ZH, while
// de_DE and an empty name give LANG_EN. All regional forms of Chinese share the one table.
QString language_of_locale(const QString &name)
{
    return name.startsWith(QLatin1String("zh"), Qt::CaseInsensitive) ? LANG_ZH : LANG_EN;
}

// Only reports a language and neither activates nor stores it. The result is one of the two
// supported codes whatever the platform returns, so load_saved can take it as its fallback.
QString system_language()
{
    return language_of_locale(platform::ui_language());
}

// Activates the stored language if it is a supported one, else the fallback, else English, and
// returns the code that was chosen. Nothing is written back: a fallback used today is not recorded
// as the user's choice, and the next start decides afresh.
QString load_saved(const QString &fallback)
{
    // An unsupported fallback is replaced before the settings are read, so code is valid from here
    // on whatever they hold.
    QString code = language_index(fallback) >= 0 ? fallback : LANG_EN;
    const QJsonValue value = setting(QStringLiteral("language"));
    // Settings can hold anything, so both the type and the value are checked. A missing entry, a
    // number or the code of a language that is not listed leaves the fallback in force.
    if (value.isString() && language_index(value.toString()) >= 0)
        code = value.toString();
    // The index cannot be -1 here: code is either one that language_index has accepted or LANG_EN,
    // which SUPPORTED contains.
    g_language.storeRelease(language_index(code));
    return code;
}

// Makes a language active at once for later tr calls and stores it for the next start. Nothing
// here refreshes texts that are already on display.
void set_language(const QString &code)
{
    const int index = language_index(code);
    // An unknown code changes neither the active language nor the stored one. The caller is not
    // told; get_language shows whether the change took effect.
    if (index < 0)
        return;
    // Done before the setting is written, so the new language is in use for this session whether
    // or not it can be stored.
    g_language.storeRelease(index);
    // Failing to store the choice only costs the user a repeat at next start.
    write_setting(QStringLiteral("language"), code);
}

}  // namespace bw
