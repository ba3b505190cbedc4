// Marks that the module script ran, and makes the card a drag region.
window.appScriptRan = true;
const card = document.getElementById('card');
card.addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.target === card) {
    window.__calvane.invoke('shell:start_dragging').then(() => { window.dragStarted = true; });
  }
});
