/*
 * Gives EngineConfig its special members. Copying, default construction and destruction stay
 * compiler-generated, while both moves are written by hand: they take over the nine strings, copy
 * every other field by value through copyAllButTexts, then empty the source's strings with
 * clearTexts. The static_asserts keep that field-by-field copying a plain byte copy. A new field
 * must be added to copyAllButTexts, or a new string to both move lists and clearTexts, or moves
 * will not carry it over.
 */
#include "engines/frame/EngineConfig.h"

#include <type_traits>
#include <utility>

namespace vantorel {

// Stage records are copied as a whole on every move and copy, and fields the audio thread reads are
// accessed in place without a lock: they must stay plain bytes.
static_assert(std::is_trivially_copyable_v<SubsonicParams> && std::is_trivially_copyable_v<DehumParams> &&
              std::is_trivially_copyable_v<DeclipParams> && std::is_trivially_copyable_v<DehissParams> &&
              std::is_trivially_copyable_v<PhaseParams> && std::is_trivially_copyable_v<ExpanderParams> &&
              std::is_trivially_copyable_v<DesserParams> && std::is_trivially_copyable_v<DyneqParams> &&
              std::is_trivially_copyable_v<BrickwallParams> && std::is_trivially_copyable_v<GlueParams> &&
              std::is_trivially_copyable_v<SoftclipParams> && std::is_trivially_copyable_v<MbcParams> &&
              std::is_trivially_copyable_v<MscParams> && std::is_trivially_copyable_v<BassMonoParams> &&
              std::is_trivially_copyable_v<StereoParams> && std::is_trivially_copyable_v<MbagcParams> &&
              std::is_trivially_copyable_v<AutoeqParams> && std::is_trivially_copyable_v<AgcParams> &&
              std::is_trivially_copyable_v<DelosParams> && std::is_trivially_copyable_v<BassmaxParams> &&
              std::is_trivially_copyable_v<BassdriveParams> && std::is_trivially_copyable_v<NatdynParams> &&
              std::is_trivially_copyable_v<TruebassParams> && std::is_trivially_copyable_v<ExciterParams> &&
              std::is_trivially_copyable_v<EqParams>);

// One-byte bools keep each switch flag a single whole value for the lock-free reads the header
// lists.
static_assert(sizeof(bool) == 1, "switch flags are one byte");
// With no virtual functions the record holds only its declared fields and no hidden table pointer.
static_assert(!std::is_polymorphic_v<EngineConfig>);

namespace {

// Everything but the nine texts, in declaration order.
void copyAllButTexts(EngineConfig& to, const EngineConfig& from) noexcept {
    // fileWriter.enabled is copied on its own because fileWriter.path, a string in the same
    // struct, is moved separately.
    to.enabled = from.enabled;
    to.sampleRate = from.sampleRate;
    to.bufferFrames = from.bufferFrames;
    to.channels = from.channels;
    to.exclusive = from.exclusive;
    to.realtime = from.realtime;
    to.wasapiBuffers = from.wasapiBuffers;
    to.fileWriter.enabled = from.fileWriter.enabled;
    to.subsonic = from.subsonic;
    to.dehum = from.dehum;
    to.declip = from.declip;
    to.dehiss = from.dehiss;
    to.phase = from.phase;
    to.expander = from.expander;
    to.desser = from.desser;
    to.dyneq = from.dyneq;
    to.brickwall = from.brickwall;
    to.glue = from.glue;
    to.softclip = from.softclip;
    to.mbc = from.mbc;
    to.msc = from.msc;
    to.bassmono = from.bassmono;
    to.stereo = from.stereo;
    to.mbagc = from.mbagc;
    to.autoeq = from.autoeq;
    to.agc = from.agc;
    to.delos = from.delos;
    to.bassmax = from.bassmax;
    to.bassdrive = from.bassdrive;
    to.natdyn = from.natdyn;
    to.truebass = from.truebass;
    to.exciter = from.exciter;
    to.eq = from.eq;
}

// A moved-from std::string is only "valid but unspecified"; the record promises empty texts.
void clearTexts(EngineConfig& c) noexcept {
    // Eight top-level strings plus fileWriter.path make up the nine texts that the moves take
    // over.
    c.api.clear();
    c.apiIn.clear();
    c.apiOut.clear();
    c.deviceIn.clear();
    c.deviceOut.clear();
    c.processPriority.clear();
    c.threadPriority.clear();
    c.asrc.clear();
    c.fileWriter.path.clear();
}

} // namespace

EngineConfig::EngineConfig() = default;

// The copy constructor duplicates every member, strings included, and leaves the source unchanged.
EngineConfig::EngineConfig(const EngineConfig& other) = default;

EngineConfig::EngineConfig(EngineConfig&& other) noexcept
    : api(std::move(other.api)),
      apiIn(std::move(other.apiIn)),
      apiOut(std::move(other.apiOut)),
      deviceIn(std::move(other.deviceIn)),
      deviceOut(std::move(other.deviceOut)),
      processPriority(std::move(other.processPriority)),
      threadPriority(std::move(other.threadPriority)),
      asrc(std::move(other.asrc)),
      fileWriter{other.fileWriter.enabled, std::move(other.fileWriter.path)} {
    // By the time the body runs, the scalars and stage records hold their default initializers;
    // they are overwritten here. The source's strings were already moved out, but copyAllButTexts
    // never reads them.
    copyAllButTexts(*this, other);
    // Clearing must come last, after every field has been read from the source.
    clearTexts(other);
}

EngineConfig& EngineConfig::operator=(const EngineConfig& other) = default;

EngineConfig& EngineConfig::operator=(EngineConfig&& other) noexcept {
    // Without this guard, a self-move would hand each string to itself and then clearTexts would
    // empty this record's own texts.
    if (this != &other) {
        api = std::move(other.api);
        apiIn = std::move(other.apiIn);
        apiOut = std::move(other.apiOut);
        deviceIn = std::move(other.deviceIn);
        deviceOut = std::move(other.deviceOut);
        processPriority = std::move(other.processPriority);
        threadPriority = std::move(other.threadPriority);
        asrc = std::move(other.asrc);
        // The path alone is moved; the enabled flag travels with the other scalars in
        // copyAllButTexts.
        fileWriter.path = std::move(other.fileWriter.path);
        copyAllButTexts(*this, other);
        clearTexts(other);
    }
    return *this;
}

EngineConfig::~EngineConfig() = default;

} // namespace vantorel
