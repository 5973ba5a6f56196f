// The support form opened from the help buoy, with the buoy's context.
import { reportProblem } from '../../shared/reportProblem/index.js';

export function openOnboardingHelp(context = {}) {
  return reportProblem(context);
}
