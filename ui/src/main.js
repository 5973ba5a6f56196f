import { invoke } from './core/native/index.js';
import './main.css';

const status = document.getElementById('boot-status');

async function start() {
  window.__vantrelBoot.stage = 'module';
  document.documentElement.dataset.boot = 'module';
  try {
    const version = await invoke('plugin:app|version');
    status.textContent = `Version ${version}`;
    status.dataset.state = 'ready';
    document.documentElement.dataset.boot = 'ready';
  } catch (error) {
    status.textContent = `Le côté natif ne répond pas : ${error}`;
    status.dataset.state = 'error';
    document.documentElement.dataset.boot = 'error';
  }
}

start();
