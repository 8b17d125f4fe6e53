#include "platform/physx/scene.h"

#include "platform/physx/allocation.h"
#include "platform/physx/cpu_dispatcher.h"
#include "platform/physx/physics.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>

namespace korvalin::physx {

// The scene's one step in flight, handed to the dispatcher.
class SceneStep final : public BaseTask {
public:
    explicit SceneStep(Scene& scene) : scene_(scene) {}
    void run() override { scene_.step(); }
    void release() override { scene_.step_done(); }
    const char* name() const override { return "Scene.simulate"; }

private:
    Scene& scene_;
};

FilterFlags default_simulation_filter_shader(FilterObjectAttributes, FilterData data0,
                                             FilterObjectAttributes, FilterData data1,
                                             PairFlags& pair_flags, const void*, uint32_t) {
    constexpr PairFlags contact_default = 1 | 4; // solve contacts, discrete detection
    pair_flags = contact_default;
    if ((data0.word0 & data1.word1) || (data1.word0 & data0.word1))
        return 0;
    return filter_flag_suppress;
}

SceneDesc::SceneDesc(const TolerancesScale& scale)
    : mesh_contact_margin(0.01f * scale.length),
      contact_correlation_distance(0.025f * scale.length),
      bounce_threshold_velocity(0.2f * scale.speed) {}

bool SceneDesc::is_valid() const {
    return filter_shader && cpu_dispatcher && std::isfinite(gravity.x) &&
           std::isfinite(gravity.y) && std::isfinite(gravity.z) && mesh_contact_margin > 0.0f &&
           contact_correlation_distance > 0.0f && bounce_threshold_velocity > 0.0f;
}

Scene::Scene(Physics& physics, const SceneDesc& description)
    : physics_(&physics), events_(description.simulation_event_callback),
      filter_shader_(description.filter_shader),
      filter_shader_data_(description.filter_shader_data),
      filter_shader_data_size_(description.filter_shader_data_size),
      filter_callback_(description.filter_callback), dispatcher_(description.cpu_dispatcher),
      flags_(description.flags), mesh_contact_margin_(description.mesh_contact_margin),
      contact_correlation_distance_(description.contact_correlation_distance),
      bounce_threshold_velocity_(description.bounce_threshold_velocity),
      user_data_(description.user_data), gravity_at_build_(description.gravity) {}

bool Scene::build() {
    task_ = create<SceneStep>("SceneStep", *this);
    if (!task_)
        return false;
    configuration_ = new btDefaultCollisionConfiguration();
    collision_dispatcher_ = new btCollisionDispatcher(configuration_);
    broadphase_ = new btDbvtBroadphase();
    solver_ = new btSequentialImpulseConstraintSolver();
    world_ =
        new btDiscreteDynamicsWorld(collision_dispatcher_, broadphase_, solver_, configuration_);
    set_gravity(gravity_at_build_);
    return true;
}

Scene::~Scene() {
    delete world_;
    delete solver_;
    delete broadphase_;
    delete collision_dispatcher_;
    delete configuration_;
    destroy(task_);
    physics_->live_scenes_.fetch_sub(1);
}

void Scene::release() {
    if (pending_)
        fetch_results(true);
    this->~Scene();
    deallocate(this);
}

void Scene::set_gravity(const Vec3& gravity) {
    world_->setGravity(btVector3(gravity.x, gravity.y, gravity.z));
}

Vec3 Scene::gravity() const {
    btVector3 g = world_->getGravity();
    return {g.x(), g.y(), g.z()};
}

void Scene::simulate(float elapsed_time) {
    if (pending_) {
        report_error(error_invalid_operation,
                     "Scene::simulate: the previous step has not been fetched");
        return;
    }
    if (!(elapsed_time > 0.0f) || !std::isfinite(elapsed_time)) {
        report_error(error_invalid_parameter, "Scene::simulate: the step must be positive");
        return;
    }
    step_length_ = elapsed_time;
    {
        std::lock_guard<std::mutex> hold(done_lock_);
        done_ = false;
    }
    pending_ = true;
    dispatcher_->submit_task(*task_);
}

void Scene::step() {
    // One step of exactly the given length: the engine does its own fixed stepping.
    world_->stepSimulation(step_length_, 0);
}

void Scene::step_done() {
    // Signalled under the lock: once the fetching thread sees done_ it may destroy the scene, so
    // this thread must not touch it after letting go.
    std::lock_guard<std::mutex> hold(done_lock_);
    done_ = true;
    done_signal_.notify_all();
}

bool Scene::check_results(bool block) {
    if (!pending_)
        return true;
    std::unique_lock<std::mutex> hold(done_lock_);
    if (block)
        done_signal_.wait(hold, [this] { return done_; });
    return done_;
}

bool Scene::fetch_results(bool block) {
    if (!pending_ || !check_results(block))
        return false;
    pending_ = false;
    simulated_time_ += step_length_;
    // The step's reports (wake, sleep, contacts) are delivered here once the scene has actors.
    return true;
}

} // namespace korvalin::physx
