#pragma once

// The stages every sort has: decoding the photo (or sampling the clip) and
// detecting in it with the run's model, whose category the thresholds give.

#include "core/detect/model_ref.h"
#include "core/session/pipeline.h"

#include <QHash>

#include <functional>
#include <memory>

namespace bw {

class DetectorModel;

// Reads the file into pixels at the side the later stages ask for, with the
// photo's metadata and grid thumbnail on the way. A file out of reach is no
// verdict; one that cannot be decoded is Unreadable with the reason.
class DecodeStage final : public Stage {
public:
    explicit DecodeStage(double clip_interval) : m_clip_interval(clip_interval) {}

    QString id() const override { return QStringLiteral("decode"); }
    Lane lane() const override { return Lane::Decode; }
    void process(StageContext *context, PhotoWork &work, const StageRun &run) const override;

private:
    void decode_photo_work(PhotoWork &work, const StageRun &run) const;
    void decode_clip_work(PhotoWork &work, const StageRun &run) const;

    double m_clip_interval;
};

// The detector over the run's model, loaded once and shared by the inference
// threads; its results are cached per photo under the model's identity and
// filed again under the thresholds of the moment when served from there.
class DetectStage final : public Stage {
public:
    // `backend` hears which engine runs the model ("CPU", "DirectML") once it is loaded.
    DetectStage(ModelRef model, double t_empty, double t_sure, std::function<void(const QString &)> backend = {});
    ~DetectStage() override;

    QString id() const override { return QStringLiteral("detect"); }
    Lane lane() const override { return Lane::Infer; }
    QString identity() const override { return m_model.key; }
    int pixels_side() const override;
    void prepare(const StageRun &run) override;
    std::unique_ptr<StageContext> make_context(const StageRun &run) const override;
    void process(StageContext *context, PhotoWork &work, const StageRun &run) const override;
    bool load(ThumbCache &cache, PhotoWork &work) const override;
    void store(ThumbCache &cache, const PhotoWork &work) const override;

    const ModelRef &model() const { return m_model; }

private:
    void classify_work(PhotoWork &work) const;

    ModelRef m_model;
    double m_t_empty;
    double m_t_sure;
    QHash<QString, double> m_floors;
    std::function<void(const QString &)> m_backend;
    std::shared_ptr<const DetectorModel> m_loaded;
};

}  // namespace bw
