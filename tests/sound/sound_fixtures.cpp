/*
 * Holds the text of one small sound project, which the data writer can turn into project bytes for
 * a test.
 */
#include "tests/sound/sound_fixtures.h"

namespace korvalin::test {

// A const at namespace scope is private to its file by default; the extern declaration in the
// included header is what lets other files link to this one.
const char* const small_master = R"(
bus master volume=-3
bus effects parent=master volume=-6 pitch=100 reverb=-12
curve falloff 0:1 1:0
binding rpm_pitch parameter=rpm target=pitch keys=0:0,1:1200 next=near
binding near parameter=distance target=volume keys=0:0,10:-6
sound beep sound=beep bus=effects curve=falloff binding=rpm_pitch
sound boop sound=boop bus=master curve=falloff loop volume=0.5,1
random either mode=1 beep:1 boop:3
silence pause 0.25
switch by_speed case=beep:speed>2,surface=='grass'|boost==1 default=boop
sustain engine start=beep loop=boop end=either release=0.5
event play_beep instances=4 steal=oldest distance=40
action play beep follow stop_with_source
action stop boop delay=2
event engine
action play engine
action release engine delay=1
action pause pause fade=0.5
environment cave room=-1000 decay_time=2.5
environment hall
)";

} // namespace korvalin::test
