export { listenStagePowerProblem, requestStagePower } from './api/stagePower';
